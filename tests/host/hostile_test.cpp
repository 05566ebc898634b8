// Another account of the computer against the program's files: a package swapped after its check, a
// link planted where a file is written, a folder made beforehand and left open, a compressed answer
// that grows without end. The other account is `nobody`; the program runs as root here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "package_server.h"
#include "platform/process.h"
#include "platform/secure.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/tunnel.h"
#include "session/wireguard.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uid_t kNobody = 65534;

// Uses lstat, so a link at `p` is reported as the link and not as what it points to. A failed call
// marks the test as failed but does not stop it; the caller then gets a zeroed struct.
struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Runs `script` with sh as the user nobody; true when it exited with 0.
bool as_nobody(const std::string& script, const std::vector<std::string>& args = {}) {
  // The ids alone are not enough: without --clear-groups the process would keep root's
  // supplementary groups. The "sh" after the script becomes $0, so args[0] is "$1" in the script,
  // and a path reaches it whole without being pasted into the script's text.
  std::vector<std::string> call = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script, "sh"};
  call.insert(call.end(), args.begin(), args.end());
  return run_command("/usr/bin/setpriv", call).ok;
}

// A folder that nobody can reach (the test's other folders lie below ones of mode 0700).
struct OpenFolder {
  OpenFolder() {
    std::string templ = "/tmp/karvelo-open-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
    // mkdtemp makes the folder with mode 0700. Adding the two execute bits gives 0711: another
    // user can pass through to a name it knows, but can neither list the folder nor create entries
    // in it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~OpenFolder() {
    std::error_code ec;
    // The error_code overload reports a failure without throwing, which matters in a destructor.
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  fs::path path;
};

struct Installer {
  WinHost host;
  PackageServer server;
  // Makes the test root the certificate file for the package check, so packages signed under it
  // can pass.
  ScopedEnv roots{"SSL_CERT_FILE", (package_dir() / "root.pem").string()};
  fs::path package() const { return data_dir() / "karvelo-wireguard.msi"; }
};

// ---- the folder ----

TEST(SecureFolder, TakesTheFolderBackOrRefusesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // An errno value; the test expects the text the system gives for it. A link and a plain file
    // both give ENOTDIR, and a missing folder gives ENOENT, so secure_folder does not create what
    // is not there.
    int error;  // 0: taken back
  };
  const Case cases[] = {
      {"ours, open to all", [](const fs::path& f) { fs::create_directory(f); fs::permissions(f, fs::perms::all); }, 0},
      {"made by another user and left writable by everybody",
       [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
         // Mode 1777, like a shared temporary folder. The mode test at the end keeps the sticky
         // bit in its mask, so a folder left at 1700 would fail.
         fs::permissions(f, fs::perms::all | fs::perms::sticky_bit);
       },
       0},
      {"a link to another folder",
       [](const fs::path& f) {
         // The link leads to a real folder, so code that followed it would succeed. Only a look at
         // the link itself gives ENOTDIR.
         fs::create_directory(f.string() + "-elsewhere");
         fs::create_directory_symlink(f.string() + "-elsewhere", f);
       },
       ENOTDIR},
      {"a file", [](const fs::path& f) { write_file(f, "x"); }, ENOTDIR},
      {"missing", [](const fs::path&) {}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "Karvelo";
    c.make(folder);
    const auto secured = secure_folder(folder);
    if (c.error != 0) {
      ASSERT_FALSE(secured.ok());
      EXPECT_EQ(secured.error(), os_error_text(c.error));
      continue;
    }
    ASSERT_TRUE(secured.ok()) << secured.error();
    const auto st = status_of(folder);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 040700 & 07777 is 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(WriteTunnelConfig, AFolderMadeByAnotherUserIsTakenBackBeforeTheFileIsWritten) {
  WinHost host;
  OpenFolder open;
  // The attacker's folder where the program's folder goes: owned by nobody, writable by everybody.
  ScopedEnv program_data("ProgramData", open.path.string());
  fs::create_directory(data_dir());
  ASSERT_EQ(::chown(data_dir().c_str(), kNobody, kNobody), 0);
  fs::permissions(data_dir(), fs::perms::all);
  // The other user's own file already sits at the config's name, so the write has to replace a
  // foreign file and not just create one. This also proves that nobody can reach the folder at
  // this point, which gives the refusals below their meaning.
  ASSERT_TRUE(as_nobody("echo '[Interface]' > \"$1\"", {path_text(config_path())}));

  const std::string text = "[Interface]\nPrivateKey = ours\n";
  ASSERT_TRUE(write_tunnel_config(text).ok());
  const auto folder = status_of(data_dir());
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  const auto file = status_of(config_path());
  EXPECT_EQ(file.st_uid, 0u);
  // The file holds a private key, so group and others get no access. The owner is checked as well,
  // because the planted file belonged to nobody.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  // Between the write and the tunnel's install the other user can neither replace the file nor
  // change the folder back.
  EXPECT_FALSE(as_nobody("echo '[Peer]' > \"$1.new\" && mv -f \"$1.new\" \"$1\"", {path_text(config_path())}));
  EXPECT_FALSE(as_nobody("echo 'AllowedIPs = 0.0.0.0/0' >> \"$1\"", {path_text(config_path())}));
  // The three attempts need different rights: replacing needs write access to the folder,
  // appending needs it on the file, and chmod needs ownership of the folder. Taking back the mode
  // but not the owner would let this one through.
  EXPECT_FALSE(as_nobody("chmod 777 \"$1\"", {path_text(data_dir())}));
  EXPECT_EQ(read_file(config_path()), text);
}

TEST(WriteTunnelConfig, AFolderThatIsALinkIsRefused) {
  WinHost host;
  const fs::path elsewhere = host.temp_dir() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, data_dir());
  const auto written = write_tunnel_config("[Interface]\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Não foi possível gravar a configuração: " + os_error_text(ENOTDIR));
  // Looks in the link's target, where a write that followed the link would have landed.
  EXPECT_FALSE(fs::exists(elsewhere / "karvelo.conf"));
  EXPECT_TRUE(host.journal_of("icacls").empty());
}

// ---- the package ----

TEST(EnsureWireGuard, ThePackageLivesInTheProgramsOwnFolder) {
  Installer t;
  // The user's temporary folder is the user's: it plays no part.
  fs::permissions(t.host.temp_dir(), fs::perms::all);
  t.server.serve_file(package_dir() / "wireguard.msi");
  ASSERT_TRUE(ensure_wireguard(t.server.url()).ok());
  EXPECT_TRUE(fs::is_empty(t.host.temp_dir()));
  const auto folder = status_of(data_dir());
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  const auto msiexec = t.host.journal_of("msiexec");
  ASSERT_EQ(msiexec.size(), 1u);
  // args[0] is the /i switch, so the package path comes second.
  EXPECT_EQ(msiexec[0].args[1], path_text(data_dir() / "karvelo-wireguard.msi"));
}

TEST(EnsureWireGuard, APackageSwappedByAnotherUserRightAfterTheCheckIsNeverInstalled) {
  Installer t;
  OpenFolder open;
  // The user's temporary folder, the user's own to change, as TMP and TEMP are on Windows.
  const fs::path user_temp = open / "tmp";
  fs::create_directory(user_temp);
  ASSERT_EQ(::chown(user_temp.c_str(), kNobody, kNobody), 0);
  // A package kept in the temporary folder would lie where nobody owns the folder and can rename
  // over any name, and the racer would then log "swapped".
  ScopedEnv tmpdir("TMPDIR", user_temp.string());
  const fs::path unsigned_copy = open / "unsigned.msi";
  fs::copy_file(package_dir() / "unsigned.msi", unsigned_copy);
  // Mode 0444 in a folder nobody can pass through: the swap must fail because of the target's
  // folder, not because its source cannot be read.
  fs::permissions(unsigned_copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The last step of the check reads the signer's certificate; right after it, the other user
  // renames an unsigned package over the one that was checked.
  const fs::path racer_log = open / "racer";
  // Stands in for the real tool: it runs that tool first, tries the swap only after
  // extract-signature, and exits with the tool's own status, so the check's verdict is unchanged.
  // The racer's cp and mv run as nobody, while the log line is written by the wrapper itself.
  write_file(t.host.bin_dir() / "osslsigncode",
             "#!/bin/sh\n/usr/bin/osslsigncode \"$@\"; rc=$?\n"
             "if [ \"$1\" = extract-signature ]; then\n"
             "  if /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
             "'cp \"$1\" \"$2.new\" && mv -f \"$2.new\" \"$2\"' sh '" + unsigned_copy.string() + "' \"$3\" 2>/dev/null;"
             " then echo swapped >> '" + racer_log.string() + "'; else echo refused >> '" + racer_log.string() + "'; fi\n"
             "fi\nexit $rc\n");
  fs::permissions(t.host.bin_dir() / "osslsigncode", fs::perms::owner_all);
  t.server.serve_file(package_dir() / "wireguard.msi");
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_TRUE(r.ok()) << r.error();
  // One exact line shows both that the racer ran, once, and that it failed. Had the wrapper not
  // been called, there would be no such line.
  EXPECT_EQ(read_file(racer_log), "refused\n");
  EXPECT_EQ(t.host.installed_package(), read_file(package_dir() / "wireguard.msi"));
}

TEST(EnsureWireGuard, ALinkPlantedAtThePackagesNameIsRemovedNotWrittenThrough) {
  // An existing target shows whether its content was overwritten; a dangling one shows whether a
  // file was created through the link.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a root-only file");
    Installer t;
    const fs::path victim = t.host.state_dir() / "root-only";
    if (!dangling) {
      write_file(victim, "do not touch");
      fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_directories(data_dir());
    fs::create_symlink(victim, t.package());
    t.server.serve_file(package_dir() / "wireguard.msi");
    const auto r = ensure_wireguard(t.server.url());
    ASSERT_TRUE(r.ok()) << r.error();
    if (dangling)
      EXPECT_FALSE(fs::exists(victim));
    else
      EXPECT_EQ(read_file(victim), "do not touch");
    EXPECT_EQ(t.host.installed_package(), read_file(package_dir() / "wireguard.msi"));
    // symlink_status looks at the name itself. A plain fs::exists follows links and would report a
    // leftover dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.package())));
  }
}

// `size` zero bytes, gzip-compressed: about a thousandth of that on the wire.
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block of 1 MiB is fed again and again, so the full size is never held in memory.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    // The last block may be shorter: 2.5 MiB goes in as 1, 1 and 0.5 MiB. A size of 0 skips the
    // loop and returns an empty string, not an empty gzip stream.
    z.avail_in = static_cast<uInt>(std::min(zeros.size(), size - done));
    // Only the last block may finish the stream. For 3 MiB, done is 2 MiB in the third round, and
    // 2 + 1 >= 3 selects Z_FINISH.
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

TEST(EnsureWireGuard, AGzipBombStopsAtTheDownloadLimit) {
  Installer t;
  const std::string bomb = gzip_of_zeros(std::size_t{1} << 30);  // 1 GiB once undone
  // Under 2 MiB on the wire, far below the limit of 256 MiB, so a limit that counted compressed
  // bytes would not stop this download. The undone size is four times the limit.
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  t.server.serve_gzip(bomb);
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Falha ao baixar o WireGuard: response body is larger than the limit of 268435456 bytes");
  // The part written before the stop stays on disk. file_size throws for a missing file, so this
  // line also needs the file to be there.
  EXPECT_LE(fs::file_size(t.package()), DOWNLOAD_SIZE_LIMIT);
  EXPECT_TRUE(t.host.journal_of("msiexec").empty());
}

TEST(EnsureWireGuard, ACompressedPackageWithinTheLimitInstalls) {
  Installer t;
  const std::string package = read_file(package_dir() / "wireguard.msi");
  // compressBound reckons with zlib's own wrapper; the extra 64 bytes leave room for the larger
  // gzip one, so a single deflate call can finish.
  uLongf size = compressBound(static_cast<uLong>(package.size())) + 64;
  std::string gz(size, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(package.data()));
  z.avail_in = static_cast<uInt>(package.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the unused end of the buffer, which would otherwise be sent as bytes after the gzip
  // stream.
  gz.resize(z.total_out);
  deflateEnd(&z);
  t.server.serve_gzip(gz);
  const auto r = ensure_wireguard(t.server.url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(t.host.installed_package(), package);
}

}  // namespace
}  // namespace karvelo::test
