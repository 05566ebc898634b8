// The simulated Windows host: one program installed under the names sc, netsh, icacls, msiexec,
// wireguard.exe and wg.exe, dispatching on the name it was called by. It keeps the host's state in the
// folder named by WINHOST_STATE (see host_state.h) and appends every invocation to its journal.
//
// Faults, switched on by files in WINHOST_STATE/faults (the file's bytes are the value), read at
// each invocation:
//   install_refuse=MSG     wireguard.exe /installtunnelservice exits 1 printing MSG (may be empty)
//   service_never_running  an installed tunnel service stays START_PENDING
//   running_after=N        the first N queries after an install answer START_PENDING (default 1)
//   uninstall_fail=MSG     wireguard.exe /uninstalltunnelservice exits 1 printing MSG; the service stays
//   rule_add_fail=MSG      netsh ... add rule exits 1 printing MSG
//   icacls_fail            icacls exits 5, access denied
//   sc_config_fail         sc config exits 5, access denied
//   sc_query_exit=N        sc query of an installed service prints its state but exits N
//   msiexec=MODE           fail_installs (1603, files installed), fail_nothing (1603, nothing),
//                          ok_nothing (0, nothing installed)
//   msiexec_output=TEXT    what msiexec prints instead of its default
//   handshake_age=SECONDS  wg.exe: latest handshake that long ago (default 5)
//   handshake_none         wg.exe: 0, no handshake yet
//   handshake_garbage=TEXT wg.exe prints TEXT, exit 0
//   wg_fail=MSG            wg.exe exits 1 printing MSG
//   wg_hang                wg.exe starts a child, and neither ever ends; both pids are appended to
//                          WINHOST_STATE/hung_pids
// Every package that msiexec opens is copied to WINHOST_STATE/installed_package.
//   pause_at=N:before|after  the Nth invocation (counted in the journal) stops for ever, before it
//                          does anything or once its change is saved, without answering; it first
//                          writes its pid to WINHOST_STATE/paused (a program killed at that point)
// Windows exit codes above 255 (1060, 1603, 1619) arrive as their low byte on POSIX; they stay non-zero.
// Built for Windows, it is the same program with the Windows codes whole.
#ifdef _WIN32
#include "platform/win32.h"
#include <shellapi.h>

#include <vector>

#include "platform/system.h"
#include "platform/wide.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>

#include "host_state.h"
#include "tools.h"

namespace karvelo::winhost {

Service* Host::find_service(const std::string& name) {
  for (auto& s : state.services)
    if (same_word(s.name, name)) return &s;  // service names are case-insensitive on Windows
  return nullptr;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace karvelo::winhost

namespace {

#ifdef _WIN32
void write_all(const std::string& s) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(out, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

// The arguments as Windows splits the command line, in UTF-8.
std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(karvelo::utf8_from_wide(argv[i]));
  if (argv != nullptr) LocalFree(argv);
  return out;
}

// This program's own file: the name it was started by, whatever the command line says.
std::string own_name() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return karvelo::path_text(std::filesystem::path(path).filename());
}

// Never ends, and neither does a child that it starts: a second copy of itself, asked to wait.
[[noreturn]] void hang_with_child(const std::filesystem::path& dir) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" --winhost-wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD child = 0;
  if (CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    child = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  std::ofstream(dir / "hung_pids", std::ios::app) << GetCurrentProcessId() << "\n" << child << "\n";
  for (;;) Sleep(INFINITE);
}
#else
void write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace karvelo::winhost;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::vector<std::string> all = arguments();
  if (all.size() == 2 && all[1] == "--winhost-wait")
    for (;;) Sleep(INFINITE);
  const std::string called_as = all.empty() ? std::string() : all[0];
  // The bare tools answer to their names without ".exe", as on POSIX; WireGuard's keep it.
  std::string program = own_name();
  for (const char* bare : {"sc", "netsh", "icacls", "msiexec"})
    if (same_word(program, std::string(bare) + ".exe")) program = bare;
  Args args(all.begin() + (all.empty() ? 0 : 1), all.end());
  const auto state_dir = karvelo::env_path("WINHOST_STATE");
  const std::filesystem::path dir = state_dir.value_or(std::filesystem::path());
  if (dir.empty()) {
    std::fprintf(stderr, "%s: WINHOST_STATE is not set\n", program.c_str());
    return 2;
  }
#else
  const std::string called_as = argc > 0 ? argv[0] : "";
  const std::string program = std::filesystem::path(called_as).filename().string();
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const char* dir = std::getenv("WINHOST_STATE");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "%s: WINHOST_STATE is not set\n", program.c_str());
    return 2;
  }
#endif

  Host host{dir, {}, false, {}};
  int code = 0;
  {
    StateLock lock(host.dir);
    Args record{program, called_as};
    record.insert(record.end(), args.begin(), args.end());
    append_journal(host.dir, record);
    host.state = load_state(host.dir);

    bool pause_after = false;
    if (const auto at = host.fault("pause_at")) {
      const auto colon = at->find(':');
      if (colon != std::string::npos && read_journal(host.dir).size() == std::stoul(at->substr(0, colon))) {
        pause_after = at->substr(colon + 1) == "after";
        host.pause = true;
      }
    }
    if (host.pause && !pause_after) {
      // stops before it does anything
    } else if (same_word(program, "sc") || same_word(program, "sc.exe")) {
      code = run_sc(host, args);
    } else if (same_word(program, "netsh") || same_word(program, "netsh.exe"))
      code = run_netsh(host, args);
    else if (same_word(program, "icacls") || same_word(program, "icacls.exe"))
      code = run_icacls(host, args);
    else if (same_word(program, "msiexec") || same_word(program, "msiexec.exe"))
      code = run_msiexec(host, args);
    else if (same_word(program, "wireguard.exe") || same_word(program, "wireguard"))
      code = run_wireguard(host, args);
    else if (same_word(program, "wg.exe") || same_word(program, "wg"))
      code = run_wg(host, args);
    else {
      host.out = "'" + program + "' is not recognized as an internal or external command,\noperable program or batch file.\n";
      code = 9009;
    }
    if (host.changed) save_state(host.dir, host.state);
  }
#ifdef _WIN32
  if (host.pause) {
    std::ofstream(std::filesystem::path(dir) / "paused") << GetCurrentProcessId() << "\n";
    for (;;) Sleep(INFINITE);
  }
  if (host.hang) hang_with_child(dir);
  write_all(host.out);
  return code;
#else
  if (host.pause) {
    std::ofstream(std::filesystem::path(dir) / "paused") << ::getpid() << "\n";
    for (;;) ::pause();
  }
  if (host.hang) {
    // Outside the state's lock, so that the other tools go on answering meanwhile.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    std::ofstream(std::filesystem::path(dir) / "hung_pids", std::ios::app) << ::getpid() << "\n" << child << "\n";
    for (;;) ::pause();
  }
  write_all(host.out);
  // The real tools' codes are 32-bit; keep non-zero codes non-zero after the 8-bit truncation.
  return code == 0 ? 0 : ((code & 0xFF) == 0 ? 1 : code & 0xFF);
#endif
}
