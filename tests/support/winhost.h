#pragma once
// A fresh simulated Windows host for one test: the tools on PATH, its own ProgramFiles, ProgramData,
// temporary folder and state, and views of what the tools did.
//
// Faults (set_fault(key, value); read by the tools at each invocation, so they can change between steps):
//   install_refuse=MSG     wireguard.exe /installtunnelservice exits 1 printing MSG (may be empty), installs nothing
//   service_never_running  the installed tunnel service stays START_PENDING
//   running_after=N        the first N queries after an install answer START_PENDING, then RUNNING (default 1)
//   uninstall_fail=MSG     wireguard.exe /uninstalltunnelservice exits 1 printing MSG; the service stays
//   rule_add_fail=MSG      netsh ... add rule exits 1 printing MSG; no rule is added
//   icacls_fail            icacls exits 5 with "PATH: Access is denied." and its summary; no grant recorded
//   sc_config_fail         sc config exits 5 with "[SC] OpenService FAILED 5: ... Access is denied."
//   sc_query_exit=N        sc query of an installed service prints its state as usual but exits N
//   msiexec=MODE           fail_installs: exit 1603 but the files are installed;
//                          fail_nothing:  exit 1603 and nothing installed;
//                          ok_nothing:    exit 0 and nothing installed (as if installed elsewhere)
//   msiexec_output=TEXT    what msiexec prints (by default nothing on success, a failure line on failure)
//   handshake_age=SECONDS  wg.exe reports the latest handshake that many seconds ago (default 5)
//   handshake_none         wg.exe reports 0 (no handshake yet)
//   handshake_garbage=TEXT wg.exe prints TEXT instead of its table, exit 0
//   wg_fail=MSG            wg.exe exits 1 printing MSG
// On Windows the bare tools are the stand-ins in the system folder, shared by every test of the run;
// TMP and TEMP name the temporary folder, and the real exit codes come back whole.
//   wg_hang                wg.exe starts a child and neither ever ends (see hung_pids())
//   pause_at=N:before|after  the Nth tool invocation stops for ever before it acts, or once its
//                          change is saved, without answering (see paused_pid())
// The exit codes above 255 of the real tools (1060, 1603, 1619) arrive as their low byte on POSIX;
// they stay non-zero, which is all the program looks at.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace karvelo::test {

struct Invocation {
  std::string program;  // the name it was called by: sc, netsh, icacls, msiexec, wireguard.exe, wg.exe
  std::vector<std::string> args;
  std::string called_as;  // argv[0] exactly (a bare name, or the full path that was run)
  bool operator==(const Invocation&) const = default;
};

struct ServiceInfo {
  std::string name;
  std::string state;       // STOPPED, START_PENDING, STOP_PENDING, RUNNING
  std::string start_type;  // AUTO_START, DEMAND_START
  std::string config;      // the configuration file it was installed from
};

struct RuleInfo {
  std::string name;
  std::string dir, action, profile, remoteip;
};

struct GrantInfo {
  std::string path;
  bool inheritance_removed = false;
  std::vector<std::string> grants;
};

// What a bare tool's stand-in sees as its own name (argv[0]) when the program runs it by that name:
// the name itself on POSIX, the file the search found on Windows (the system folder's).
std::string called_as_bare(const std::string& tool);

class WinHost {
 public:
  // Temp state folder; PATH = this host's tool folder first (sc, netsh, icacls, msiexec); ProgramFiles
  // and ProgramData = folders inside it; ProgramW6432 unset; PROCESSOR_ARCHITECTURE=AMD64; TMPDIR = a
  // folder inside it; WINHOST_STATE = the state folder. All restored at destruction.
  WinHost();
  ~WinHost();
  WinHost(const WinHost&) = delete;
  WinHost& operator=(const WinHost&) = delete;

  // wireguard.exe and wg.exe under ProgramFiles/WireGuard.
  void install_wireguard();
  std::filesystem::path program_files() const;
  std::filesystem::path program_data() const;  // so data_dir() = program_data()/"Karvelo"
  std::filesystem::path state_dir() const;
  std::filesystem::path temp_dir() const;  // TMPDIR
  std::filesystem::path bin_dir() const;   // the tools found by bare name
  std::filesystem::path wireguard_exe() const;  // program_files()/WireGuard/wireguard.exe

  void set_fault(const std::string& key, const std::string& value = "");
  void clear_fault(const std::string& key);
  // That bare tool (sc, netsh, icacls, msiexec) can no longer be found; wireguard.exe / wg.exe are
  // removed from program_files()/WireGuard.
  void remove_tool(const std::string& name);

  std::vector<Invocation> journal() const;  // every invocation in order, args exact
  std::vector<Invocation> journal_of(const std::string& program) const;
  void clear_journal();
  std::vector<ServiceInfo> services() const;
  std::vector<RuleInfo> rules() const;
  std::vector<GrantInfo> grants() const;
  void add_service(const std::string& name, const std::string& state);  // a leftover tunnel
  void add_rule(const std::string& name, const std::string& remoteip);
  bool nothing_left() const;  // no service, no rule, no config_path() file

  // The processes that the wg_hang fault left hanging, in the order they started.
  std::vector<int> hung_pids() const;

  // The bytes of the package that msiexec last opened (empty when it opened none).
  std::string installed_package() const;

  // The pid of the invocation that pause_at stopped, once it has stopped.
  std::optional<int> paused_pid() const;

  // The messages of the program's log (log_path()), stamps removed; a message may span several lines.
  std::vector<std::string> log_messages() const;

 private:
  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
#ifdef _WIN32
  void* tools_lock_ = nullptr;  // the shared tools of the system folder (see winhost.cpp)
  void* turnstile_ = nullptr;
  std::vector<std::string> removed_;
#endif
};

}  // namespace karvelo::test
