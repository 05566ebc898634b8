// msiexec /i PKG /qn /norestart PROP=VALUE: installs the package's files under ProgramFiles\WireGuard
// by extracting them from the MSI: with msiextract on POSIX; on Windows through Windows Installer's
// own reading of the package (its File table and its embedded cabinet, unpacked by setupapi).
#ifdef _WIN32
#include "platform/win32.h"
#include <msi.h>
#include <msiquery.h>
#include <setupapi.h>

#include <fstream>
#include <map>
#include <vector>

#include "platform/wide.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system.h"
#include "tools.h"

#ifndef _WIN32
// Declared by hand because POSIX leaves it to the program; posix_spawnp below gets it so that the
// child inherits this process's environment.
extern char** environ;
#endif

namespace karvelo::winhost {
namespace fs = std::filesystem;
namespace {

#ifndef _WIN32
// The Windows headers supply these names on Windows; the same numbers are given here so that
// run_msiexec returns identical exit codes on both platforms.
constexpr int ERROR_INSTALL_FAILURE = 1603;
constexpr int ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
constexpr int ERROR_INVALID_COMMAND_LINE = 1639;
#endif

#ifdef _WIN32
// The package's files, each under its long name, unpacked into `into`; true when it extracted them.
struct Unpack {
  fs::path into;
  std::map<std::wstring, std::wstring> names;  // the File table: key in the cabinet -> long file name
};

// SetupIterateCabinetW calls this for the cabinet's files, passing back the Unpack that extract
// handed it. The return value steers the iteration: FILEOP_DOIT unpacks to the path left in
// FullTargetName, FILEOP_SKIP passes over the file.
UINT CALLBACK on_cabinet(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR) {
  // The callback of the wide SetupIterateCabinetW: its names are wide.
  auto& unpack = *static_cast<Unpack*>(context);
  if (notification == SPFILENOTIFY_FILEINCABINET) {
    auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
    const auto it = unpack.names.find(info->NameInCabinet);
    // A cabinet stores files under their File table key, so an entry without a row there has no
    // long name to be written under.
    if (it == unpack.names.end()) return FILEOP_SKIP;
    const std::wstring target = (unpack.into / it->second).native();
    // FullTargetName is a fixed array of MAX_PATH characters. wcsncpy adds no terminator when it
    // fills its limit, so the last element is set by hand.
    wcsncpy(info->FullTargetName, target.c_str(), MAX_PATH - 1);
    info->FullTargetName[MAX_PATH - 1] = L'\0';
    return FILEOP_DOIT;
  }
  return NO_ERROR;
}

// Reads a text column in two calls: the first, with no room in the buffer, only reports the
// length, and the second fetches the text.
std::wstring column_text(MSIHANDLE record, UINT field) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  MsiRecordGetStringW(record, field, empty, &size);
  // The reported length leaves out the terminator, but the size passed in must include it. For
  // "wg.exe" the first call gives 6, the buffer and size become 7, and the second call sets size
  // back to 6, to which the text is cut.
  std::wstring text(size + 1, L'\0');
  size += 1;
  MsiRecordGetStringW(record, field, text.data(), &size);
  text.resize(size);
  return text;
}

// Works in two passes over the database: the File table fills unpack.names, then the cabinets are
// unpacked through on_cabinet, which looks names up there. The order matters, since with an empty
// map each file would be skipped.
bool extract(const std::string& package, const fs::path& into) {
  MSIHANDLE db = 0;
  if (MsiOpenDatabaseW(karvelo::wide_from_utf8(package).c_str(), nullptr /* MSIDBOPEN_READONLY */, &db) != ERROR_SUCCESS) return false;
  Unpack unpack{into, {}};
  bool ok = false;
  MSIHANDLE view = 0;
  if (MsiDatabaseOpenViewW(db, L"SELECT `File`, `FileName` FROM `File`", &view) == ERROR_SUCCESS &&
      MsiViewExecute(view, 0) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      std::wstring name = column_text(record, 2);
      // FileName may hold both forms, as in "WIREGU~1.EXE|wireguard.exe", of which the part after
      // the bar is kept; a name without a bar is used whole.
      if (const auto bar = name.find(L'|'); bar != std::wstring::npos) name = name.substr(bar + 1);  // short|long
      unpack.names[column_text(record, 1)] = name;
      // Each fetch hands out a new record handle, which has to be closed before the next one
      // overwrites the variable.
      MsiCloseHandle(record);
    }
    MsiCloseHandle(view);
  }
  // The embedded cabinets, each written out and unpacked.
  if (!unpack.names.empty() &&
      MsiDatabaseOpenViewW(db, L"SELECT `Name`, `Data` FROM `_Streams`", &view) == ERROR_SUCCESS &&
      MsiViewExecute(view, 0) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    int n = 0;
    // _Streams lists the package's other binary streams as well, so cabinets are told apart by
    // their content and not by their name.
    while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      std::string bytes;
      char buffer[65536];
      DWORD got = sizeof buffer;
      // got is the buffer's capacity going in and the count of bytes read coming out, hence the
      // reset after each chunk. A count of zero marks the end of the stream.
      while (MsiRecordReadStream(record, 2, buffer, &got) == ERROR_SUCCESS && got > 0) {
        bytes.append(buffer, got);
        got = sizeof buffer;
      }
      MsiCloseHandle(record);
      // A stream shorter than four bytes, even an empty one, also compares unequal and is passed
      // over.
      if (bytes.compare(0, 4, "MSCF") != 0) continue;  // not a cabinet
      const fs::path cab = into / ("cabinet" + std::to_string(++n) + ".cab");
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before setupapi opens it.
      std::ofstream(cab, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (SetupIterateCabinetW(cab.c_str(), 0, reinterpret_cast<PSP_FILE_CALLBACK_W>(on_cabinet), &unpack)) ok = true;
      std::error_code ec;
      // The cabinet lies in the same folder as the unpacked files, and install_files would copy it
      // along with them if it stayed.
      fs::remove(cab, ec);
    }
    MsiCloseHandle(view);
  }
  MsiCloseHandle(db);
  return ok;
}
#else
// Runs msiextract into `into`; true when it extracted the package.
bool extract(const std::string& package, const fs::path& into) {
  // The child gets /dev/null for its three standard streams, so its messages can't mix with what
  // this tool prints.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to modifiable characters, so the arguments are held in local strings that
  // outlive the spawn call.
  std::string tool = "msiextract", dash_c = "-C", dir = into.string(), pkg = package;
  char* argv[] = {tool.data(), dash_c.data(), dir.data(), pkg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "msiextract", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and on failure there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only EINTR is worth another try.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// Where a 64-bit package's ProgramFiles64Folder lies.
fs::path program_files() {
  // Asked first because in a 32-bit process on 64-bit Windows ProgramFiles names the x86 folder,
  // while ProgramW6432 still names the 64-bit one.
  if (const auto v = env_path("ProgramW6432")) return *v;
  if (const auto v = env_path("ProgramFiles")) return *v;
  // Drops the last two parts of the path, so X/WireGuard/wireguard.exe gives X, to which
  // install_files adds "WireGuard" again.
  return default_wireguard_exe().parent_path().parent_path();
}

// Copies the regular files found at any depth under from into the one WireGuard folder. False
// means that a copy failed or that there was nothing to install; files copied before a failure
// stay in place.
bool install_files(const fs::path& from) {
  const fs::path target = program_files() / "WireGuard";
  std::error_code ec;
  fs::create_directories(target, ec);
  bool any = false;
  for (const auto& entry : fs::recursive_directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    // Only the file name is kept, so the package's folder layout is flattened and of two files
    // with the same name the later one visited wins.
    const fs::path dest = target / entry.path().filename();
    // Never write through a link that stands in for an earlier installation.
    fs::remove(dest, ec);
    // Without an overwrite option copy_file refuses an existing target, which is why dest is
    // removed first. It also resets ec, so the check below sees the copy's result and not the
    // removal's.
    fs::copy_file(entry.path(), dest, ec);
    if (ec) return false;
    fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    any = true;
  }
  return any;
}

}  // namespace

// Parses the command line, unpacks the package into a scratch folder, records a copy of it and
// then installs, with the "msiexec" fault deciding whether files are written and which result is
// reported.
int run_msiexec(Host& host, const Args& args) {
  std::string package;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A trailing /i with no path after it fails this test and ends in the invalid command line
    // branch. If /i is repeated, the last path is used.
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

#ifdef _WIN32
  const fs::path scratch = host.dir / ("msi-" + std::to_string(GetCurrentProcessId()));
  std::error_code made;
  fs::create_directories(scratch, made);
  if (made) return ERROR_INSTALL_FAILURE;
#else
  // mkdtemp replaces the X characters in place, so scratch holds the real folder name afterwards.
  std::string scratch = (host.dir / "msi-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return ERROR_INSTALL_FAILURE;
#endif
  // Removes the scratch folder on each return from here on, errors included, and ignores a failed
  // removal.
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
  // "fail_installs" copies the files yet reports failure, "fail_nothing" copies nothing and fails,
  // "ok_nothing" copies nothing and reports success. With another value, or no fault set, the
  // files are installed and the result is true to that.
  const bool fail = mode == "fail_installs" || mode == "fail_nothing";
  if (mode != "fail_nothing" && mode != "ok_nothing" && !install_files(scratch)) {
    host.out = output.value_or("Fatal error during installation.\n");
    return ERROR_INSTALL_FAILURE;
  }
  // The "msiexec_output" fault replaces the text only; the exit code still follows the mode.
  host.out = output.value_or(fail ? "Fatal error during installation.\n" : "");
  return fail ? ERROR_INSTALL_FAILURE : 0;
}

}  // namespace karvelo::winhost
