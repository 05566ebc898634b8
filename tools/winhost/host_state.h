#pragma once
// The simulated Windows host's state folder: services, firewall rules, grants, faults and the journal.
// Shared by the simulated tools and by the tests that look at what they did.
//
// Layout of the folder named by WINHOST_STATE:
//   lock          flock()ed exclusively for the whole of each tool invocation
//   state.json    services, firewall rules and folder grants
//   journal       one record per invocation: the name called by, then every argument exactly
//   faults/KEY    a switched-on fault; the file's bytes are its value (read at each invocation)
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvelo::winhost {

struct Service {
  std::string name;
  std::string state;       // STOPPED, START_PENDING, STOP_PENDING, RUNNING
  std::string start_type;  // AUTO_START, DEMAND_START
  std::string config;      // the configuration file it was installed from (empty for other services)
  std::vector<std::string> peers;  // public keys of the configuration's peers
  int pending_queries = 0;         // queries still answered START_PENDING before RUNNING
};

struct Rule {
  std::string name, dir, action, profile, remoteip;
};

struct Grant {
  std::string path;
  bool inheritance_removed = false;
  std::vector<std::string> grants;
};

struct HostState {
  std::vector<Service> services;
  std::vector<Rule> rules;
  std::vector<Grant> grants;
};

// Exclusive lock of the state folder for as long as the value lives.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& dir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Both expect the folder locked. A missing or unreadable state.json is an empty host.
HostState load_state(const std::filesystem::path& dir);
void save_state(const std::filesystem::path& dir, const HostState& state);

// One journal record: "<count>" then " <length>:<bytes>" per field, then "\n". Unambiguous for any bytes.
std::string encode_record(const std::vector<std::string>& fields);
// Every complete record of a journal text.
std::vector<std::vector<std::string>> decode_journal(std::string_view text);
void append_journal(const std::filesystem::path& dir, const std::vector<std::string>& fields);
std::vector<std::vector<std::string>> read_journal(const std::filesystem::path& dir);

// The value of a switched-on fault, or nothing.
std::optional<std::string> fault(const std::filesystem::path& dir, std::string_view key);
void set_fault(const std::filesystem::path& dir, std::string_view key, std::string_view value);
void clear_fault(const std::filesystem::path& dir, std::string_view key);

}  // namespace karvelo::winhost
