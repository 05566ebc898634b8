#pragma once
// Small fixtures shared by the tests: temporary folders, environment changes, a checking repaint handle.
#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/state.h"

namespace karvelo::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets one environment variable and restores its old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// True when the tests run under Wine rather than on Windows (never on POSIX).
bool under_wine();

// Sets one environment variable for the rest of the process (the program's own view of it: the
// Windows environment on Windows).
void set_env(const std::string& name, const std::string& value);

// Trusts the root certificate of the test packages (a PEM file): through SSL_CERT_FILE on Linux, which
// the package check reads there, while the value lives; on Windows in the current user's store of the
// run's throwaway Wine prefix, for the rest of the run (tests running beside it trust the same root).
class TrustedPackageRoot {
 public:
  explicit TrustedPackageRoot(const std::filesystem::path& pem_file);
  ~TrustedPackageRoot();
  TrustedPackageRoot(const TrustedPackageRoot&) = delete;
  TrustedPackageRoot& operator=(const TrustedPackageRoot&) = delete;

 private:
  std::optional<ScopedEnv> env_;
  void* store_ = nullptr;
  const void* added_ = nullptr;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// From now on the calling thread, and every thread it starts, gets ENOSYS from getrandom, as on a
// system whose random source is unavailable. Other threads are not affected.
void deny_random_source();

// Records every phase it sees at each repaint, and fails the test when a repaint comes while the
// state's lock is held.
class RecordingRepaint : public Repaint {
 public:
  explicit RecordingRepaint(StateHandle state) : state_(std::move(state)) {}
  void request_repaint() override;
  std::vector<Phase> phases() const;
  int count() const;
  bool lock_was_held() const;

 private:
  StateHandle state_;
  mutable std::mutex mutex_;
  std::vector<Phase> phases_;
  int count_ = 0;
  bool lock_held_ = false;
};

// The whole text matches the ECMAScript regular expression. GoogleTest's own regular expressions are
// POSIX ones on Linux and a small subset of them on Windows; std::regex is the same on both.
::testing::Matcher<const std::string&> MatchesRegex(const std::string& pattern);

// Human-readable phase for assertions: "Working: Validando o código...".
std::string describe(const Phase& phase);

}  // namespace karvelo::test
