#include "support/winhost.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include "platform/win32.h"
#include "platform/system.h"
#endif

#include <memory>
#include <mutex>
#include <set>

#include "host_state.h"
#include "session/files.h"

namespace karvelo::test {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// On Windows the tools are copies of the stand-in, each host's its own: a hard link would share the
// file with every other test, and a file that runs anywhere cannot be deleted.
void link_tool(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::remove(folder / name, ec);
  fs::copy_file(fs::path(KARVELO_WINHOST_BIN) / name, folder / name, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot place " << name << " into " << folder << ": " << ec.message();
}

fs::path windows_folder() {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

fs::path system_folder() {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

HANDLE open_lock(const wchar_t* name) {
  return CreateFileW((windows_folder() / name).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lock(HANDLE h, bool exclusive) {
  OVERLAPPED at{};
  return LockFileEx(h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at) != 0;
}

void unlock(HANDLE h) {
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
}
#else
void link_tool(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::remove(folder / name, ec);
  fs::create_symlink(KARVELO_WINHOST_EXE, folder / name, ec);
  if (ec) ADD_FAILURE() << "cannot link " << name << " into " << folder << ": " << ec.message();
}

const std::set<std::string> kWindowsTools = {"sc", "netsh", "icacls", "msiexec", "wireguard.exe", "wg.exe"};

// The machine's own programs, less any of the Windows tools' names (Wine, for one, brings an msiexec):
// one folder of links, made once per test process from the PATH it started with.
const std::string& system_path() {
  static TempDir folder;
  static std::string value;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* old_path = ::getenv("PATH");
    const std::string path_value = old_path ? old_path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path_value.size()) {
      const std::size_t end = std::min(path_value.find(':', start), path_value.size());
      const fs::path dir = path_value.substr(start, end - start);
      start = end + 1;
      std::error_code ec;
      if (dir.empty() || !fs::is_directory(dir, ec)) continue;
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (kWindowsTools.count(name) != 0) continue;
        std::error_code link_ec;
        if (!fs::exists(folder.path() / name, link_ec)) fs::create_symlink(it->path(), folder.path() / name, link_ec);
      }
    }
    value = folder.path().string();
  });
  return value;
}
#endif

}  // namespace

#ifdef _WIN32
std::string called_as_bare(const std::string& tool) { return path_text(system_folder() / (tool + ".exe")); }
#else
std::string called_as_bare(const std::string& tool) { return tool; }
#endif

#ifdef _WIN32
// The bare tools' stand-ins lie in the system folder of the Wine prefix (tests/windows/run.sh), where
// the program looks first, and are shared by every test of the run. A test that takes one away holds
// the tools' lock alone; every other host holds it shared, and new hosts queue behind the taker.
WinHost::WinHost() {
  for (const char* sub : {"state", "bin", "ProgramFiles", "ProgramData", "tmp"}) fs::create_directories(root_ / sub);
  const HANDLE turnstile = open_lock(L"karvelo-tools.turnstile");
  lock(turnstile, true);
  tools_lock_ = open_lock(L"karvelo-tools.lock");
  lock(tools_lock_, false);
  unlock(turnstile);
  CloseHandle(turnstile);
  // A test ended before it could give a tool back (killed at its time limit): nobody takes tools away
  // while this lock is shared, so the tool goes back now.
  for (const char* tool : {"sc.exe", "netsh.exe", "icacls.exe", "msiexec.exe"}) {
    std::error_code ec;
    const fs::path file = system_folder() / tool, removed = system_folder() / (std::string(tool) + ".removed");
    if (!fs::exists(file, ec) && fs::exists(removed, ec)) fs::rename(removed, file, ec);
  }
  env_.push_back(std::make_unique<ScopedEnv>("ProgramFiles", path_text(program_files())));
  env_.push_back(std::make_unique<ScopedEnv>("ProgramData", path_text(program_data())));
  env_.push_back(std::make_unique<ScopedEnv>("ProgramW6432", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("PROCESSOR_ARCHITECTURE", "AMD64"));
  env_.push_back(std::make_unique<ScopedEnv>("TMP", path_text(temp_dir())));
  env_.push_back(std::make_unique<ScopedEnv>("TEMP", path_text(temp_dir())));
  env_.push_back(std::make_unique<ScopedEnv>("WINHOST_STATE", path_text(state_dir())));
}

WinHost::~WinHost() {
  std::error_code ec;
  for (const auto& name : removed_)
    fs::rename(system_folder() / (name + ".removed"), system_folder() / name, ec);
  if (tools_lock_ != nullptr) CloseHandle(tools_lock_);
  if (turnstile_ != nullptr) CloseHandle(turnstile_);
  while (!env_.empty()) env_.pop_back();
}

void WinHost::install_wireguard() {
  link_tool(program_files() / "WireGuard", "wireguard.exe");
  link_tool(program_files() / "WireGuard", "wg.exe");
}
#else
WinHost::WinHost() {
  for (const char* sub : {"state", "bin", "ProgramFiles", "ProgramData", "tmp"}) fs::create_directories(root_ / sub);
  // A tool folder of this host's own, so that removing a tool does not disturb tests running beside it.
  for (const char* tool : {"sc", "netsh", "icacls", "msiexec"}) link_tool(bin_dir(), tool);
  // Only this host's tools answer to their names, so that a removed tool is really gone.
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_dir().string() + ":" + system_path()));
  env_.push_back(std::make_unique<ScopedEnv>("ProgramFiles", program_files().string()));
  env_.push_back(std::make_unique<ScopedEnv>("ProgramData", program_data().string()));
  env_.push_back(std::make_unique<ScopedEnv>("ProgramW6432", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("PROCESSOR_ARCHITECTURE", "AMD64"));
  env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", temp_dir().string()));
  env_.push_back(std::make_unique<ScopedEnv>("WINHOST_STATE", state_dir().string()));
}

WinHost::~WinHost() {
  // Restored in the reverse order of setting.
  while (!env_.empty()) env_.pop_back();
}

void WinHost::install_wireguard() {
  link_tool(program_files() / "WireGuard", "wireguard.exe");
  link_tool(program_files() / "WireGuard", "wg.exe");
}
#endif

fs::path WinHost::program_files() const { return root_ / "ProgramFiles"; }
fs::path WinHost::program_data() const { return root_ / "ProgramData"; }
fs::path WinHost::state_dir() const { return root_ / "state"; }
fs::path WinHost::temp_dir() const { return root_ / "tmp"; }
fs::path WinHost::bin_dir() const { return root_ / "bin"; }
fs::path WinHost::wireguard_exe() const { return program_files() / "WireGuard" / "wireguard.exe"; }

void WinHost::set_fault(const std::string& key, const std::string& value) {
  winhost::StateLock lock(state_dir());
  winhost::set_fault(state_dir(), key, value);
}

void WinHost::clear_fault(const std::string& key) {
  winhost::StateLock lock(state_dir());
  winhost::clear_fault(state_dir(), key);
}

void WinHost::remove_tool(const std::string& name) {
  std::error_code ec;
  if (name == "wireguard.exe" || name == "wg.exe") {
    fs::remove(program_files() / "WireGuard" / name, ec);
    return;
  }
#ifdef _WIN32
  // Alone with the shared tools until this host ends: new hosts wait at the turnstile, the others finish.
  if (turnstile_ == nullptr) {
    // The shared hold goes first: another taker may hold the turnstile and wait for it.
    unlock(tools_lock_);
    turnstile_ = open_lock(L"karvelo-tools.turnstile");
    lock(turnstile_, true);
    lock(tools_lock_, true);
  }
  const std::string file = name + ".exe";
  fs::rename(system_folder() / file, system_folder() / (file + ".removed"), ec);
  if (ec)
    ADD_FAILURE() << "cannot take " << file << " away: " << ec.message();
  else
    removed_.push_back(file);
#else
  fs::remove(bin_dir() / name, ec);
#endif
}

std::vector<Invocation> WinHost::journal() const {
  std::vector<std::vector<std::string>> records;
  {
    winhost::StateLock lock(state_dir());
    records = winhost::read_journal(state_dir());
  }
  std::vector<Invocation> out;
  for (auto& r : records) {
    if (r.size() < 2) continue;
    Invocation inv{std::move(r[0]), {}, std::move(r[1])};
    inv.args.assign(std::make_move_iterator(r.begin() + 2), std::make_move_iterator(r.end()));
    out.push_back(std::move(inv));
  }
  return out;
}

std::vector<Invocation> WinHost::journal_of(const std::string& program) const {
  std::vector<Invocation> out;
  for (auto& inv : journal())
    if (inv.program == program) out.push_back(std::move(inv));
  return out;
}

void WinHost::clear_journal() {
  winhost::StateLock lock(state_dir());
  std::error_code ec;
  fs::remove(state_dir() / "journal", ec);
}

std::vector<ServiceInfo> WinHost::services() const {
  winhost::StateLock lock(state_dir());
  std::vector<ServiceInfo> out;
  for (const auto& s : winhost::load_state(state_dir()).services)
    out.push_back({s.name, s.state, s.start_type, s.config});
  return out;
}

std::vector<RuleInfo> WinHost::rules() const {
  winhost::StateLock lock(state_dir());
  std::vector<RuleInfo> out;
  for (const auto& r : winhost::load_state(state_dir()).rules)
    out.push_back({r.name, r.dir, r.action, r.profile, r.remoteip});
  return out;
}

std::vector<GrantInfo> WinHost::grants() const {
  winhost::StateLock lock(state_dir());
  std::vector<GrantInfo> out;
  for (const auto& g : winhost::load_state(state_dir()).grants)
    out.push_back({g.path, g.inheritance_removed, g.grants});
  return out;
}

void WinHost::add_service(const std::string& name, const std::string& state) {
  winhost::StateLock lock(state_dir());
  auto host = winhost::load_state(state_dir());
  host.services.push_back({name, state, "AUTO_START", "", {}, 0});
  winhost::save_state(state_dir(), host);
}

void WinHost::add_rule(const std::string& name, const std::string& remoteip) {
  winhost::StateLock lock(state_dir());
  auto host = winhost::load_state(state_dir());
  host.rules.push_back({name, "in", "allow", "any", remoteip});
  winhost::save_state(state_dir(), host);
}

bool WinHost::nothing_left() const {
  std::error_code ec;
  const bool file = fs::exists(fs::symlink_status(config_path(), ec));
  return services().empty() && rules().empty() && !file;
}

std::vector<int> WinHost::hung_pids() const {
  std::vector<int> out;
  const std::string text = read_file(state_dir() / "hung_pids");
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (end > pos) out.push_back(std::stoi(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

std::string WinHost::installed_package() const { return read_file(state_dir() / "installed_package"); }

std::optional<int> WinHost::paused_pid() const {
  const std::string text = read_file(state_dir() / "paused");
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

std::vector<std::string> WinHost::log_messages() const {
  const std::string text = read_file(log_path());
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // An entry starts with "[digits] "; other lines continue the entry before them.
    const auto close = line.find("] ");
    const bool stamp = !line.empty() && line[0] == '[' && close != std::string::npos && close > 1 &&
                       line.find_first_not_of("0123456789", 1) == close;
    if (stamp)
      out.push_back(line.substr(close + 2));
    else if (!out.empty())
      out.back() += "\n" + line;
  }
  return out;
}

}  // namespace karvelo::test
