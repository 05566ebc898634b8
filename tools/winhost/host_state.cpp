/*
 * Keeps the simulated host's state on disk between runs of the tools. A run takes StateLock,
 * appends its call to the journal, loads state.json into a HostState, changes it in memory and
 * saves it whole before the lock goes. The journal is length-prefixed text, so that any bytes in
 * an argument survive, while each fault is a file of its own whose presence switches it on.
 * Missing files read as empty text, which the parsers turn into an empty host or an empty journal.
 */
#include "host_state.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace karvelo::winhost {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file; fault() therefore
// tests for the file first.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing key and a value that is not a string both give an empty string, so an incomplete entry
// still loads.
std::string text_of(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

#ifdef _WIN32
StateLock::StateLock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const HANDLE h = CreateFileW((dir / "lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is not null, so it must not reach handle_, which the destructor tests
  // against null.
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder. One byte at offset 0, taken
  // from the zeroed OVERLAPPED, is enough because every holder locks the same byte.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    CloseHandle(h);
    return;
  }
  handle_ = h;
}

StateLock::~StateLock() {
  if (handle_ != nullptr) CloseHandle(handle_);  // closing releases the lock
}
#else
StateLock::StateLock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    // A signal can interrupt the wait with EINTR, and only then is it tried again; any other error
    // leaves the loop.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}
#endif

HostState load_state(const fs::path& dir) {
  HostState state;
  // With exceptions off, text that does not parse gives a discarded value, which is not an object,
  // so the next line returns an empty host.
  const json j = json::parse(slurp(dir / "state.json"), nullptr, false);
  if (!j.is_object()) return state;
  for (const auto& s : j.value("services", json::array())) {
    Service svc{text_of(s, "name"), text_of(s, "state"), text_of(s, "start_type"), text_of(s, "config"), {}, 0};
    for (const auto& p : s.value("peers", json::array()))
      if (p.is_string()) svc.peers.push_back(p.get<std::string>());
    svc.pending_queries = s.value("pending_queries", 0);
    state.services.push_back(std::move(svc));
  }
  for (const auto& r : j.value("rules", json::array()))
    state.rules.push_back({text_of(r, "name"), text_of(r, "dir"), text_of(r, "action"), text_of(r, "profile"),
                           text_of(r, "remoteip")});
  for (const auto& g : j.value("grants", json::array())) {
    Grant grant{text_of(g, "path"), g.value("inheritance_removed", false), {}};
    for (const auto& a : g.value("grants", json::array()))
      if (a.is_string()) grant.grants.push_back(a.get<std::string>());
    state.grants.push_back(std::move(grant));
  }
  return state;
}

void save_state(const fs::path& dir, const HostState& state) {
  json j = {{"services", json::array()}, {"rules", json::array()}, {"grants", json::array()}};
  for (const auto& s : state.services)
    j["services"].push_back({{"name", s.name},
                             {"state", s.state},
                             {"start_type", s.start_type},
                             {"config", s.config},
                             {"peers", s.peers},
                             {"pending_queries", s.pending_queries}});
  for (const auto& r : state.rules)
    j["rules"].push_back({{"name", r.name},
                          {"dir", r.dir},
                          {"action", r.action},
                          {"profile", r.profile},
                          {"remoteip", r.remoteip}});
  for (const auto& g : state.grants)
    j["grants"].push_back({{"path", g.path}, {"inheritance_removed", g.inheritance_removed}, {"grants", g.grants}});
  // Written aside and renamed, so a reader never sees half a file.
  const fs::path tmp = dir / "state.json.tmp";
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw. The temporary file lies in the same folder, so the rename stays within one file
  // system.
  write_whole(tmp, j.dump(2, ' ', false, json::error_handler_t::replace));
#ifdef _WIN32
  // Windows replaces an existing file only when asked to.
  MoveFileExW(tmp.c_str(), (dir / "state.json").c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  std::error_code ec;
  fs::rename(tmp, dir / "state.json", ec);
#endif
}

// The fields "sc" and "query" give "2 2:sc 5:query" and a newline; an empty field gives " 0:".
// Lengths count bytes, not characters.
std::string encode_record(const std::vector<std::string>& fields) {
  std::string out = std::to_string(fields.size());
  for (const auto& f : fields) {
    out += ' ';
    out += std::to_string(f.size());
    out += ':';
    out += f;
  }
  out += '\n';
  return out;
}

// Stops at the first record that is malformed or cut short and returns those before it. In "2 2:sc
// 5:que" the second field starts at 9 and would end at 14, past the 12 bytes there are, so the
// whole record is dropped.
std::vector<std::vector<std::string>> decode_journal(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::size_t pos = 0;
  // Reads digits from pos and moves past them; false when there is none, so an absent number is
  // not taken for 0.
  auto number = [&](std::size_t& value) {
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + static_cast<std::size_t>(text[pos++] - '0');
    return pos > start;
  };
  while (pos < text.size()) {
    std::size_t count = 0;
    if (!number(count)) break;
    std::vector<std::string> fields;
    bool whole = true;
    for (std::size_t i = 0; i < count && whole; ++i) {
      std::size_t len = 0;
      // The order matters: each bounds test comes before the byte it protects, and each step moves
      // pos on for the next one.
      whole = pos < text.size() && text[pos++] == ' ' && number(len) && pos < text.size() && text[pos++] == ':' &&
              pos + len <= text.size();
      if (whole) {
        fields.emplace_back(text.substr(pos, len));
        pos += len;
      }
    }
    // A newline inside a field was already skipped by its length, so only the one after the last
    // field ends the record.
    if (!whole || pos >= text.size() || text[pos] != '\n') break;
    ++pos;
    records.push_back(std::move(fields));
  }
  return records;
}

void append_journal(const fs::path& dir, const std::vector<std::string>& fields) {
  // Append mode creates the file when it is missing, but not the folder, which StateLock has made
  // by then.
  std::ofstream out(dir / "journal", std::ios::binary | std::ios::app);
  out << encode_record(fields);
}

std::vector<std::vector<std::string>> read_journal(const fs::path& dir) {
  return decode_journal(slurp(dir / "journal"));
}

std::optional<std::string> fault(const fs::path& dir, std::string_view key) {
  const fs::path file = dir / "faults" / std::string(key);
  std::error_code ec;
  // The error code keeps a missing faults folder from throwing. A fault with an empty file is
  // still on and returns an empty string, not nullopt.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return slurp(file);
}

void set_fault(const fs::path& dir, std::string_view key, std::string_view value) {
  std::error_code ec;
  fs::create_directories(dir / "faults", ec);
  write_whole(dir / "faults" / std::string(key), value);
}

void clear_fault(const fs::path& dir, std::string_view key) {
  std::error_code ec;
  // Removing a fault that is not set is no error, so clearing twice does no harm.
  fs::remove(dir / "faults" / std::string(key), ec);
}

}  // namespace karvelo::winhost
