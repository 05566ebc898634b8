// msiexec /i PKG /qn /norestart PROP=VALUE: installs the package's files under ProgramFiles\WireGuard
// by extracting them from the MSI with msiextract.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system.h"
#include "tools.h"

extern char** environ;

namespace karvelo::winhost {
namespace fs = std::filesystem;
namespace {

constexpr int ERROR_INSTALL_FAILURE = 1603;
constexpr int ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
constexpr int ERROR_INVALID_COMMAND_LINE = 1639;

// Runs msiextract into `into`; true when it extracted the package.
bool extract(const std::string& package, const fs::path& into) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string tool = "msiextract", dash_c = "-C", dir = into.string(), pkg = package;
  char* argv[] = {tool.data(), dash_c.data(), dir.data(), pkg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "msiextract", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where a 64-bit package's ProgramFiles64Folder lies.
fs::path program_files() {
  if (const char* v = std::getenv("ProgramW6432")) return v;
  if (const char* v = std::getenv("ProgramFiles")) return v;
  return default_wireguard_exe().parent_path().parent_path();
}

bool install_files(const fs::path& from) {
  const fs::path target = program_files() / "WireGuard";
  std::error_code ec;
  fs::create_directories(target, ec);
  bool any = false;
  for (const auto& entry : fs::recursive_directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    const fs::path dest = target / entry.path().filename();
    // Never write through a link that stands in for an earlier installation.
    fs::remove(dest, ec);
    fs::copy_file(entry.path(), dest, ec);
    if (ec) return false;
    fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    any = true;
  }
  return any;
}

}  // namespace

int run_msiexec(Host& host, const Args& args) {
  std::string package;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (same_word(a, "/i") && i + 1 < args.size()) {
      package = args[++i];
    } else if (same_word(a, "/qn") || same_word(a, "/quiet") || same_word(a, "/norestart")) {
    } else if (a.find('=') != std::string::npos && a[0] != '/') {
    } else {
      host.out = "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help.\n";
      return ERROR_INVALID_COMMAND_LINE;
    }
  }
  if (package.empty()) {
    host.out = "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help.\n";
    return ERROR_INVALID_COMMAND_LINE;
  }

  std::string scratch = (host.dir / "msi-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return ERROR_INSTALL_FAILURE;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{scratch};

  std::error_code ec;
  if (!fs::is_regular_file(package, ec) || !extract(package, scratch)) {
    host.out =
        "This installation package could not be opened. Verify that the package exists and that you can "
        "access it, or contact the application vendor to verify that this is a valid Windows Installer "
        "package.\n";
    return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
  }
  // What it read, for the tests that check it installed the bytes that were verified.
  fs::copy_file(package, host.dir / "installed_package", fs::copy_options::overwrite_existing, ec);

  const std::string mode = host.fault("msiexec").value_or("");
  const auto output = host.fault("msiexec_output");
  const bool fail = mode == "fail_installs" || mode == "fail_nothing";
  if (mode != "fail_nothing" && mode != "ok_nothing" && !install_files(scratch)) {
    host.out = output.value_or("Fatal error during installation.\n");
    return ERROR_INSTALL_FAILURE;
  }
  host.out = output.value_or(fail ? "Fatal error during installation.\n" : "");
  return fail ? ERROR_INSTALL_FAILURE : 0;
}

}  // namespace karvelo::winhost
