// Finding WireGuard and installing it from a signed package served on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "package_server.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/wireguard.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The content does not matter: the search looks at whether the path exists and does not run it.
void make_exe(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  write_file(exe, "x");
}

// ---- find_wireguard_exe ----

TEST(FindWireGuard, ProgramFilesComesFirstThenProgramW6432) {
  WinHost host;
  TempDir other;
  ScopedEnv w6432("ProgramW6432", other.path().string());
  EXPECT_EQ(find_wireguard_exe(), std::nullopt);
  make_exe(other / "WireGuard" / "wireguard.exe");
  EXPECT_EQ(find_wireguard_exe(), other.path() / "WireGuard" / "wireguard.exe");
  host.install_wireguard();
  // Both places hold the program now, so this result shows the order of the search and not just
  // that something was found.
  EXPECT_EQ(find_wireguard_exe(), host.wireguard_exe());
}

TEST(FindWireGuard, ProgramFilesUnsetLeavesProgramW6432AndTheDefault) {
  WinHost host;
  ScopedEnv pf("ProgramFiles", std::nullopt);
  host.install_wireguard();  // under a ProgramFiles folder that nobody names now
  // The program is on disk, but neither variable leads to it, and the default place has none
  // either.
  EXPECT_EQ(find_wireguard_exe(), std::nullopt);
  ScopedEnv w6432("ProgramW6432", host.program_files().string());
  EXPECT_EQ(find_wireguard_exe(), host.wireguard_exe());
}

TEST(FindWireGuard, EmptyProgramFilesProbesTheRelativePathInTheCurrentFolder) {
  WinHost host;
  TempDir cwd;
  ScopedEnv pf("ProgramFiles", "");
  // The current folder belongs to the whole process, so it is put back before the result is
  // compared. No ASSERT stands in between, since its early return would leave later tests in a
  // folder that is about to be deleted.
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  EXPECT_EQ(find_wireguard_exe(), std::nullopt);
  make_exe(cwd / "WireGuard" / "wireguard.exe");
  const auto found = find_wireguard_exe();
  fs::current_path(old);
  // The result stays relative, so it names the program only while the current folder is the same.
  EXPECT_EQ(found, fs::path("WireGuard") / "wireguard.exe");
}

TEST(FindWireGuard, TrailingSeparatorIsNotDoubled) {
  WinHost host;
  host.install_wireguard();
  ScopedEnv pf("ProgramFiles", host.program_files().string() + "/");
  const auto found = find_wireguard_exe();
  ASSERT_TRUE(found);
  // Compares strings on purpose: fs::path compares element by element and would treat "a//b" and
  // "a/b" as equal, which would hide a doubled separator.
  EXPECT_EQ(found->string(), host.program_files().string() + "/" + (fs::path("WireGuard") / "wireguard.exe").string());
}

TEST(FindWireGuard, AFolderNamedWireGuardExeCountsAndABrokenLinkDoesNot) {
#ifdef _WIN32
  GTEST_SKIP() << "a symbolic link needs a privilege on Windows, and Wine makes none";
#endif
  WinHost host;
  fs::create_directories(host.program_files() / "WireGuard");
  // The link exists but its target does not, and the search asks about the target.
  fs::create_symlink(host.program_files() / "nothing", host.wireguard_exe());
  EXPECT_EQ(find_wireguard_exe(), std::nullopt);
  fs::remove(host.wireguard_exe());
  // A folder is enough to count as found, because the search tests for existence and not for a
  // regular file.
  fs::create_directories(host.wireguard_exe());
  EXPECT_EQ(find_wireguard_exe(), host.wireguard_exe());
}

TEST(FindWireGuard, WgExeLiesBesideWireGuardExe) {
  // Only the last part of the path changes. Neither path has to exist, as nothing is looked up on
  // disk.
  EXPECT_EQ(wg_exe_path("/a b/WireGuard/wireguard.exe"), fs::path("/a b/WireGuard/wg.exe"));
  EXPECT_EQ(wg_exe_path(fs::path("WireGuard") / "wireguard.exe"), fs::path("WireGuard") / "wg.exe");
}

// ---- ensure_wireguard ----

struct Installer {
  WinHost host;
  PackageServer server;
  TrustedPackageRoot roots{package_dir() / "root.pem"};
  // In the program's own folder, never in the user's temporary one (on Windows under the system's
  // own ProgramData, whatever the variable says).
  fs::path package() const { return package_folder().value() / "karvelo-wireguard.msi"; }
  // The server gets only the base URL; ensure_wireguard appends this path itself, and the log
  // lines show the joined form.
  std::string download_url() const { return server.url() + "/baixar/wireguard.msi"; }
};

TEST(EnsureWireGuard, FoundAtOnceWithoutArchitectureLogOrDownload) {
  Installer t;
  t.host.install_wireguard();
  // ARM64 is refused in the table below, so success here proves that the search for an installed
  // program comes before the architecture test.
  ScopedEnv arch("PROCESSOR_ARCHITECTURE", "ARM64");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), t.host.wireguard_exe());
  EXPECT_EQ(t.server.requests(), 0);
  EXPECT_TRUE(t.host.log_messages().empty());
}

TEST(EnsureWireGuard, ArchitectureTable) {
  const std::string tail = ") não é 64 bits Intel/AMD. Instale o WireGuard manualmente em www.wireguard.com/install"
                           " e abra o programa de novo.";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> shown;  // nothing: the architecture passes
  };
  // The value is upper-cased and then compared whole: "amd64" passes, while " AMD64" fails because
  // nothing is trimmed. The upper-casing covers more than ASCII, so "ß" shows as "SS". A byte that
  // is not valid UTF-8 shows as an empty text, the same as an unset variable.
  const Case cases[] = {
      {"amd64", std::nullopt}, {"AMD64", std::nullopt}, {"ARM64", "ARM64"}, {"x86", "X86"},
      {std::nullopt, ""},      {" AMD64", " AMD64"},    {"AMD64 ", "AMD64 "}, {"\xff", ""},
      {"amd64ß", "AMD64SS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A new host and server for each case, so the request count and the log start empty.
    Installer t;
    ScopedEnv arch("PROCESSOR_ARCHITECTURE", c.value);
    const auto r = ensure_wireguard(t.server.url());
    ASSERT_FALSE(r.ok());
    if (c.shown) {
      EXPECT_EQ(r.error(), "Este computador (" + *c.shown + tail);
      // The refusal comes before any traffic or log line.
      EXPECT_EQ(t.server.requests(), 0);
      EXPECT_TRUE(t.host.log_messages().empty());
    } else {
      // Past the architecture test: the (404) download is tried.
      EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
      // The server answers 404 until told otherwise, so one request followed by a download error
      // means that the architecture was accepted.
      EXPECT_EQ(t.server.requests(), 1);
    }
  }
}

TEST(EnsureWireGuard, NotFoundAnswerLeavesNoPackageFile) {
  Installer t;
  t.server.serve(404, "nada aqui");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
  EXPECT_THAT(r.error(), HasSubstr("404"));
  EXPECT_FALSE(fs::exists(t.package()));
  // The line is logged before the request is made, so it is there for a failed download too.
  EXPECT_EQ(t.host.log_messages(), std::vector<std::string>{"baixando " + t.download_url()});
  // The whole journal is empty, not only msiexec's part: a refused answer starts none of the
  // host's recorded tools.
  EXPECT_TRUE(t.host.journal().empty());
}

TEST(EnsureWireGuard, EmptyBaseUrlFailsAsADownload) {
  Installer t;
  const auto r = ensure_wireguard("");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
  // The base URL and the path are simply joined, so an empty base leaves a bare path, which fails
  // as a download and not as a separate kind of error.
  EXPECT_EQ(t.host.log_messages(), std::vector<std::string>{"baixando /baixar/wireguard.msi"});
  EXPECT_FALSE(fs::exists(t.package()));
}

TEST(EnsureWireGuard, UnsignedBodiesFailTheCheckAreDeletedAndNeverInstalled) {
  // Each body arrives with status 200, so the download itself succeeds and the refusal has to come
  // from the signature check. The last three are signed, but under an untrusted root or by the
  // wrong publisher.
  const std::pair<std::string, std::string> bodies[] = {
      {"html", "<!doctype html><html><body>Entrar</body></html>"},
      {"empty", ""},
      {"unsigned msi", read_file(package_dir() / "unsigned.msi")},
      {"untrusted root", read_file(package_dir() / "untrusted.msi")},
      {"other publisher", read_file(package_dir() / "other-publisher.msi")},
      {"lookalike publisher", read_file(package_dir() / "lookalike.msi")},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    Installer t;
    t.server.serve(200, body);
    const auto r = ensure_wireguard(t.server.url());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
    // A package that fails the check is deleted at once, unlike the partial file of a download
    // that timed out.
    EXPECT_FALSE(fs::exists(t.package()));
    EXPECT_TRUE(t.host.journal_of("msiexec").empty());
    EXPECT_EQ(t.host.log_messages(), std::vector<std::string>{"baixando " + t.download_url()});
    EXPECT_EQ(find_wireguard_exe(), std::nullopt);
  }
}

TEST(EnsureWireGuard, AnotherPublisherIsNamedInTheRefusal) {
  Installer t;
  t.server.serve_file(package_dir() / "other-publisher.msi");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Falha ao baixar o WireGuard: o pacote não foi assinado por WireGuard LLC");
}

TEST(EnsureWireGuard, FullInstallFromTheSignedPackage) {
  Installer t;
  t.server.serve_file(package_dir() / "wireguard.msi");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), t.host.wireguard_exe());
  EXPECT_TRUE(fs::exists(wg_exe_path(r.value())));
#ifndef _WIN32
  EXPECT_EQ(::access(r.value().c_str(), X_OK), 0);
#endif
  EXPECT_FALSE(fs::exists(t.package()));
  // The msiexec line ends in the tool's output. With none, the space before it remains, so the
  // blank at the end is expected.
  EXPECT_EQ(t.host.log_messages(),
            (std::vector<std::string>{"baixando " + t.download_url(), "msiexec ok=true "}));
  const auto msiexec = t.host.journal_of("msiexec");
  // An ASSERT, because msiexec[0] below must not be read from an empty list.
  ASSERT_EQ(msiexec.size(), 1u);
  EXPECT_EQ(msiexec[0].called_as, called_as_bare("msiexec"));
  EXPECT_EQ(msiexec[0].args,
            (std::vector<std::string>{"/i", path_text(t.package()), "/qn", "/norestart", "DO_NOT_LAUNCH=1"}));
  EXPECT_EQ(find_wireguard_exe(), r.value());
}

TEST(EnsureWireGuard, MsiexecFailingButInstallingSucceeds) {
  Installer t;
  t.server.serve_file(package_dir() / "wireguard.msi");
  // The tool reports failure yet puts the program in place. What counts is whether the program is
  // found afterwards, not the exit status.
  t.host.set_fault("msiexec", "fail_installs");
  // The line end is trimmed before logging: "Erro 1603\n" appears as "Erro 1603".
  t.host.set_fault("msiexec_output", "Erro 1603\n");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), t.host.wireguard_exe());
  EXPECT_EQ(t.host.log_messages(),
            (std::vector<std::string>{"baixando " + t.download_url(), "msiexec ok=false Erro 1603"}));
  EXPECT_FALSE(fs::exists(t.package()));
}

TEST(EnsureWireGuard, NothingInstalledGivesTheInstallationMessage) {
  const std::string tail = "). Instale manualmente em www.wireguard.com/install e abra o programa de novo.";
  struct Case {
    std::string mode, output, log;
  };
  // The mirror image of the case above: msiexec may report success, but with no program found the
  // call still fails. The tool's output goes between the brackets, so the second case gives an
  // empty pair, "()".
  const Case cases[] = {
      {"fail_nothing", "Fatal error during installation.", "msiexec ok=false Fatal error during installation."},
      {"ok_nothing", "", "msiexec ok=true "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Installer t;
    t.server.serve_file(package_dir() / "wireguard.msi");
    t.host.set_fault("msiexec", c.mode);
    const auto r = ensure_wireguard(t.server.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Não foi possível instalar o WireGuard (" + c.output + tail);
    EXPECT_EQ(t.host.log_messages(), (std::vector<std::string>{"baixando " + t.download_url(), c.log}));
    EXPECT_FALSE(fs::exists(t.package()));
  }
}

TEST(EnsureWireGuard, MsiexecThatCannotStartFillsTheMessageWithTheSystemText) {
  Installer t;
  t.server.serve_file(package_dir() / "wireguard.msi");
  t.host.remove_tool("msiexec");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_FALSE(r.ok());
  // With no process there is no output, so the system's text for the failed start fills the
  // brackets instead.
  EXPECT_EQ(r.error(), "Não foi possível instalar o WireGuard (" + os_error_text(ENOENT) +
                           "). Instale manualmente em www.wireguard.com/install e abra o programa de novo.");
  EXPECT_FALSE(fs::exists(t.package()));
}

TEST(EnsureWireGuard, StalledDownloadTimesOutAndLeavesThePartialFileUntilTheNextDownload) {
  Installer t;
  // The server announces more than it sends, so the client waits for the rest until its time-out
  // ends the download.
  t.server.stall_after(std::string(3000, 'A'));
  auto r = ensure_wireguard(t.server.url(), std::chrono::milliseconds(1000));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
  ASSERT_TRUE(fs::exists(t.package()));
  EXPECT_EQ(read_file(t.package()), std::string(3000, 'A'));

  // The next download empties the file before writing: nothing of the older, longer part remains.
  t.server.stall_after("BBBB");
  r = ensure_wireguard(t.server.url(), std::chrono::milliseconds(1000));
  ASSERT_FALSE(r.ok());
  // Four bytes after 3000: had the file not been emptied first, 2996 of the old letters would
  // follow "BBBB".
  EXPECT_EQ(read_file(t.package()), "BBBB");

  t.server.serve_file(package_dir() / "wireguard.msi");
  // This download has to finish, so it gets a generous time-out; the short ones above are meant to
  // run out.
  r = ensure_wireguard(t.server.url(), std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(t.package()));
  EXPECT_EQ(t.host.journal_of("msiexec").size(), 1u);
}

TEST(EnsureWireGuard, NoAnswerBeforeTheTimeOutCreatesNoFile) {
  Installer t;
  // The package file is opened only once an answer has begun, so a time-out before that leaves
  // nothing on disk.
  t.server.stall_before_head();
  const auto r = ensure_wireguard(t.server.url(), std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Falha ao baixar o WireGuard: "));
  EXPECT_FALSE(fs::exists(t.package()));
}

TEST(EnsureWireGuard, PackageFileThatCannotBeCreatedGivesTheSystemTextAlone) {
#ifdef _WIN32
  if (under_wine())
    GTEST_SKIP() << "open under Wine: it opens the empty folder in the package's place as a file and deletes it "
                    "(Windows refuses to open a folder without backup semantics)";
#endif
  Installer t;
  t.server.serve_file(package_dir() / "wireguard.msi");
  fs::create_directories(t.package());  // a folder where the file should go
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_FALSE(r.ok());
  // The system's text differs between platforms, so it is only required to be there. The next
  // check makes sure that a file which cannot be opened is not reported as a failed download.
  EXPECT_FALSE(r.error().empty());
  EXPECT_THAT(r.error(), ::testing::Not(StartsWith("Falha ao baixar")));
  EXPECT_TRUE(t.host.journal_of("msiexec").empty());
}

}  // namespace
}  // namespace karvelo::test
