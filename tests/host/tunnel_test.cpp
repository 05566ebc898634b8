// The tunnel configuration file and the tunnel service, against the simulated host and real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/system.h"
#include "session/files.h"
#include "session/keys.h"
#include "session/tunnel.h"
#include "support/outcome.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;

// Drives the tunnel code from the outside in: the configuration text, the file that holds it, the
// service made from that file, and last bring_up_tunnel, which joins the three. The file lands in
// real folders, while icacls, wireguard.exe and sc are played by a WinHost, whose journal,
// services and log are then read back. A test sets its faults on the host before the call they
// should affect, and the service tests write the configuration first, because the install reads
// it.
const std::string SERVER_KEY = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
const std::string SECRET = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string SVC = "WireGuardTunnel$karvelo";

// Gives each caller its own copy, so a test can spoil one field and leave the rest valid. The
// values reappear literally in the expected texts below, so a change here must be made there too.
Resgate resgate() {
  Resgate r;
  r.token = "tok";
  r.cliente = "PC-01";
  r.endereco = "10.66.0.5/32";
  r.servidor_chave = SERVER_KEY;
  r.endpoint = "127.0.0.1:51820";
  r.permitidos = "10.66.0.1/32";
  r.restante_seg = 3600;
  return r;
}

// Keeps the tests that wait in vain short: with 150 ms in all and 10 ms between polls, the wait
// ends after some fifteen queries at most.
Timings short_wait() {
  Timings t;
#ifdef _WIN32
  // Under Wine every tool run starts a Windows process of its own, which takes far longer.
  t.tunnel_start_timeout = std::chrono::milliseconds(3000);
#else
  t.tunnel_start_timeout = std::chrono::milliseconds(150);
#endif
  t.service_poll_interval = std::chrono::milliseconds(10);
  return t;
}

const std::vector<std::string> SC_QUERY = {"query", SVC};
// "start=" and "demand" are two arguments, as sc's syntax wants; joined into one they would be
// refused.
const std::vector<std::string> SC_CONFIG = {"config", SVC, "start=", "demand"};

// Keeps the order of the runs and drops everything but the arguments, so a test can compare the
// whole sequence of one tool's calls.
std::vector<std::vector<std::string>> args_of(const std::vector<Invocation>& journal, const std::string& program) {
  std::vector<std::vector<std::string>> out;
  for (const auto& inv : journal)
    if (inv.program == program) out.push_back(inv.args);
  return out;
}

#ifndef _WIN32
// Windows has no mode bits: there the file's own descriptor is checked by the Windows platform tests.
mode_t mode_of(const fs::path& p) {
  // Zeroed first: if stat fails, the mode reads as 0 and can't pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Strips the file type and keeps the permission bits with setuid, setgid and sticky, so a stray
  // special bit also fails the comparison.
  return st.st_mode & 07777;
}
#endif

TEST(TunnelConfig, ExactNineLines) {
  EXPECT_EQ(tunnel_config_text(SECRET, resgate()),
            "[Interface]\n"
            "PrivateKey = " + SECRET + "\n"
            "Address = 10.66.0.5/32\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + SERVER_KEY + "\n"
            "Endpoint = 127.0.0.1:51820\n"
            "AllowedIPs = 10.66.0.1/32\n"
            "PersistentKeepalive = 25\n");
}

TEST(TunnelConfig, ValuesGoInUnchangedAndEmptyOnesKeepTheirLine) {
  Resgate r = resgate();
  r.endereco = " 10.66.0.5/32 ";
  r.permitidos = "";
  EXPECT_EQ(tunnel_config_text(SECRET, r),
            "[Interface]\nPrivateKey = " + SECRET + "\nAddress =  10.66.0.5/32 \n\n[Peer]\nPublicKey = " + SERVER_KEY +
                "\nEndpoint = 127.0.0.1:51820\nAllowedIPs = \nPersistentKeepalive = 25\n");
}

TEST(WriteTunnelConfig, CreatesTheFolderLocksItDownThenWritesAPrivateFile) {
  WinHost host;
  const std::string text = tunnel_config_text(SECRET, resgate());
  ASSERT_EQ(failure_of(write_tunnel_config(text)), std::nullopt);
  EXPECT_EQ(read_file(config_path()), text);
#ifndef _WIN32
  EXPECT_EQ(mode_of(config_path()), 0600u);
#endif
  const auto icacls = host.journal_of("icacls");
  ASSERT_EQ(icacls.size(), 1u);
  // Removes the inherited entries and grants full control, passed on to files and subfolders, to
  // LocalSystem and Administrators. They are given as SIDs because the account names change with
  // the language of Windows.
  EXPECT_EQ(icacls[0].args, (std::vector<std::string>{path_text(data_dir()), "/inheritance:r", "/grant:r",
                                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_EQ(host.grants()[0].path, path_text(data_dir()));
  EXPECT_TRUE(host.grants()[0].inheritance_removed);
}

TEST(WriteTunnelConfig, AnOlderLongerFileIsFullyReplacedAndMadePrivate) {
  WinHost host;
  fs::create_directories(data_dir());
  // Far longer than the new text, so a write that did not cut the old content off would leave a
  // tail of it and fail the comparison.
  write_file(config_path(), std::string(5000, '#') + "\nold secret\n");
  // Opens the old file to everyone. A mode given at creation has no effect on a file that already
  // exists, so ending at 0600 takes more than passing that mode to open.
  fs::permissions(config_path(), fs::perms::all);
  const std::string text = tunnel_config_text(SECRET, resgate());
  ASSERT_EQ(failure_of(write_tunnel_config(text)), std::nullopt);
  EXPECT_EQ(read_file(config_path()), text);
#ifndef _WIN32
  EXPECT_EQ(mode_of(config_path()), 0600u);
#endif
  EXPECT_EQ(host.journal_of("icacls").size(), 1u);  // an existing folder is locked down again
}

TEST(WriteTunnelConfig, AFileInPlaceOfTheFolderFailsWithTheSystemTextAlone) {
  WinHost host;
  write_file(data_dir(), "not a folder");
  // The folder step fails first, so the message is the bare system text, without the "Não foi
  // possível gravar a configuração" prefix of a failed write, and the empty journal shows that
  // icacls was not reached.
  const auto message = failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate())));
  ASSERT_TRUE(message);
  // std::filesystem reports the C runtime's errno, read by the C runtime's table on every system.
  EXPECT_EQ(*message, errno_text(ENOTDIR));
  EXPECT_TRUE(host.journal().empty());
}

// Locking the folder down is best effort: the write must succeed whether icacls runs and fails or
// can't be started at all. The empty grants show that the fault really took hold in both rounds.
TEST(WriteTunnelConfig, IcaclsFailingOrMissingIsIgnored) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "failing");
    WinHost host;
    if (missing)
      host.remove_tool("icacls");
    else
      host.set_fault("icacls_fail");
    const std::string text = tunnel_config_text(SECRET, resgate());
    ASSERT_EQ(failure_of(write_tunnel_config(text)), std::nullopt);
    EXPECT_EQ(read_file(config_path()), text);
    EXPECT_TRUE(host.grants().empty());
  }
}

TEST(WriteTunnelConfig, AFileThatCannotBeOpenedGivesTheWriteMessage) {
  WinHost host;
  // Creates the data folder on the way, so the folder step succeeds and it is the opening of the
  // file that fails.
  fs::create_directories(config_path());  // a folder where the file should go
#ifdef _WIN32
  const int folder_in_the_way = 5;  // ERROR_ACCESS_DENIED: Windows opens no folder for writing
#else
  const int folder_in_the_way = EISDIR;
#endif
  EXPECT_EQ(failure_of(write_tunnel_config("x")),
            "Não foi possível gravar a configuração: " + os_error_text(folder_in_the_way));
}

TEST(WriteTunnelConfig, ALinkInPlaceOfTheFileIsNotFollowedButReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "a symbolic link needs a privilege; the Windows platform tests check the link in the file's place";
#endif
  WinHost host;
  fs::create_directories(data_dir());
  const fs::path elsewhere = host.temp_dir() / "elsewhere";
  write_file(elsewhere, "untouched");
  // Writing through this link would put the secret into the other file. The checks below want that
  // file unchanged and a regular file with the new text where the link was.
  fs::create_symlink(elsewhere, config_path());
  ASSERT_TRUE(write_tunnel_config("secret").ok());
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(config_path()));
  EXPECT_EQ(read_file(config_path()), "secret");
#ifndef _WIN32
  EXPECT_EQ(mode_of(config_path()), 0600u);
#endif
}

TEST(InstallTunnelService, StartPendingThenRunningThenDemandStart) {
  WinHost host;
  host.install_wireguard();
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  // Drops the icacls run of the write above, so the four entries counted below belong to the
  // install alone.
  host.clear_journal();
  ASSERT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())), std::nullopt);
  const auto journal = host.journal();
  // One install, a query that finds START_PENDING, a query that finds RUNNING, and the change to
  // demand start, which comes only once the service runs.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].program, "wireguard.exe");
  EXPECT_EQ(journal[0].called_as, path_text(host.wireguard_exe()));
  EXPECT_EQ(journal[0].args, (std::vector<std::string>{"/installtunnelservice", path_text(config_path())}));
  EXPECT_EQ(args_of(journal, "sc"), (std::vector<std::vector<std::string>>{SC_QUERY, SC_QUERY, SC_CONFIG}));
  ASSERT_EQ(host.services().size(), 1u);
  EXPECT_EQ(host.services()[0].name, SVC);
  EXPECT_EQ(host.services()[0].state, "RUNNING");
  EXPECT_EQ(host.services()[0].start_type, "DEMAND_START");
  // The line ends in a space because the tool's output follows it, and here that output is empty.
  EXPECT_EQ(host.log_messages(), std::vector<std::string>{"installtunnelservice ok=true "});
}

TEST(InstallTunnelService, RunningOnlyAfterNQueries) {
  WinHost host;
  host.install_wireguard();
  // Six queries find the service still pending and the seventh finds it running; with the sc
  // config that follows, this makes the eight calls expected below.
  host.set_fault("running_after", "6");
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  Timings patient = short_wait();
  // Far more than seven polls need, so a slow machine can't end the wait early and change the
  // count.
  patient.tunnel_start_timeout = std::chrono::seconds(60);
  ASSERT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), patient)), std::nullopt);
  const auto sc = args_of(host.journal(), "sc");
  ASSERT_EQ(sc.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sc[i], SC_QUERY);
  EXPECT_EQ(sc[7], SC_CONFIG);
}

TEST(InstallTunnelService, NeverRunningGivesUpWithoutConfig) {
  WinHost host;
  host.install_wireguard();
  host.set_fault("service_never_running");
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  // The message says 30 seconds whatever the timeout passed in; here the wait was much shorter.
  EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())),
            "O túnel não subiu em 30 segundos.");
  const auto sc = args_of(host.journal(), "sc");
  // How many queries fit before the deadline depends on the machine, so only a lower bound is
  // checked: the service was asked again after the first answer.
  EXPECT_GE(sc.size(), 2u);
  for (const auto& a : sc) EXPECT_EQ(a, SC_QUERY);
  EXPECT_EQ(host.services().size(), 1u);  // left for the teardown
}

// Pins the order inside the wait: the state is read first and the deadline looked at afterwards.
// With a timeout of zero there is still one query, and its RUNNING is honoured. Testing the clock
// first would turn a service that came up at the last moment into a failure.
TEST(InstallTunnelService, RunningReportedAfterTheDeadlineStillCounts) {
  WinHost host;
  host.install_wireguard();
  host.set_fault("running_after", "0");
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  Timings t;
  t.tunnel_start_timeout = std::chrono::milliseconds(0);  // every query ends after the deadline
  EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), t)), std::nullopt);
  EXPECT_EQ(args_of(host.journal(), "sc"), (std::vector<std::vector<std::string>>{SC_QUERY, SC_CONFIG}));
}

TEST(InstallTunnelService, RunningInTheOutputOfAFailedQueryDoesNotCount) {
  WinHost host;
  host.install_wireguard();
  host.set_fault("running_after", "0");
  // The query still prints RUNNING but exits with 1. Both the exit code and the text must agree
  // before the service counts as up, so the wait runs to its end and sc config is not called.
  host.set_fault("sc_query_exit", "1");
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())),
            "O túnel não subiu em 30 segundos.");
  EXPECT_EQ(host.services()[0].state, "RUNNING");
  for (const auto& a : args_of(host.journal(), "sc")) EXPECT_EQ(a, SC_QUERY);
}

TEST(InstallTunnelService, RefusedInstallGivesMessageAndLogLine) {
  // Each pair holds what the tool prints and what must reach the user and the log: surrounding
  // white space goes, inner text stays, and an empty output leaves the message ending after its
  // colon and space.
  const std::pair<std::string, std::string> cases[] = {
      {"Invalid configuration", "Invalid configuration"}, {"", ""}, {"  spaced out \n", "spaced out"}};
  for (const auto& [printed, output] : cases) {
    SCOPED_TRACE(printed);
    WinHost host;
    host.install_wireguard();
    host.set_fault("install_refuse", printed);
    ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
    EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())),
              "O WireGuard não aceitou o túnel: " + output);
    EXPECT_EQ(host.log_messages(), std::vector<std::string>{"installtunnelservice ok=false " + output});
    // A refused install ends the work at once; without a service there is nothing to query.
    EXPECT_TRUE(host.journal_of("sc").empty());
  }
}

TEST(InstallTunnelService, MalformedConfigurationIsRefusedByWireGuard) {
  WinHost host;
  host.install_wireguard();
  Resgate r = resgate();
  // Neither the text nor the write looks at the key's form, so both succeed, and the refusal comes
  // from the tool that reads the file.
  r.servidor_chave = "not a key";
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, r))), std::nullopt);
  const auto message = failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait()));
  EXPECT_EQ(message, "O WireGuard não aceitou o túnel: Invalid value for PublicKey: not a key");
  EXPECT_TRUE(host.services().empty());
}

TEST(InstallTunnelService, WireGuardThatCannotStart) {
  // No install_wireguard here, so the executable's path leads nowhere. The failure to start takes
  // the same road as a refusal, with the system's error text in place of the tool's output.
  WinHost host;
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
#ifdef _WIN32
  const int missing = 3;  // ERROR_PATH_NOT_FOUND: its folder is missing too
#else
  const int missing = ENOENT;
#endif
  EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())),
            "O WireGuard não aceitou o túnel: " + os_error_text(missing));
  EXPECT_EQ(host.log_messages(), std::vector<std::string>{"installtunnelservice ok=false " + os_error_text(missing)});
}

TEST(InstallTunnelService, ScConfigFailingIsIgnored) {
  WinHost host;
  host.install_wireguard();
  host.set_fault("sc_config_fail");
  ASSERT_EQ(failure_of(write_tunnel_config(tunnel_config_text(SECRET, resgate()))), std::nullopt);
  EXPECT_EQ(failure_of(install_tunnel_service(host.wireguard_exe(), config_path(), short_wait())), std::nullopt);
  // The start type set by the install remains, which proves the change failed, and yet the tunnel
  // counts as up.
  EXPECT_EQ(host.services()[0].start_type, "AUTO_START");
}

TEST(BringUpTunnel, WritesTheSessionKeyAndRunsTheService) {
  WinHost host;
  host.install_wireguard();
  KeyPair keys = make_key_pair().value();
  ASSERT_EQ(failure_of(bring_up_tunnel(host.wireguard_exe(), keys, resgate(), short_wait())), std::nullopt);
  // The secret half of the pair goes into the file in base64, and the rest comes unchanged from
  // the server's answer.
  EXPECT_EQ(read_file(config_path()), tunnel_config_text(key_base64(keys.secret), resgate()));
  ASSERT_EQ(host.services().size(), 1u);
  EXPECT_EQ(host.services()[0].config, path_text(config_path()));
  EXPECT_EQ(host.services()[0].state, "RUNNING");
  const auto journal = host.journal();
  std::vector<std::string> order;
  // Reduces each run to the program and its first argument, enough to compare the order across
  // tools: folder locked down, tunnel installed, service polled until it runs, start type changed.
  // The guard covers a run without arguments.
  for (const auto& inv : journal) order.push_back(inv.program + (inv.args.empty() ? "" : " " + inv.args[0]));
  EXPECT_EQ(order, (std::vector<std::string>{"icacls " + path_text(data_dir()), "wireguard.exe /installtunnelservice",
                                             "sc query", "sc query", "sc config"}));
}

TEST(BringUpTunnel, ServerValueWithALineBreakIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string field;
    // A pointer to member lets one loop spoil each field in turn. In r.*c.member the dot binds
    // first, so it reads as r.*(c.member).
    std::string Resgate::*member;
  };
  const Case cases[] = {{"endereco", &Resgate::endereco},
                        {"servidor_chave", &Resgate::servidor_chave},
                        {"endpoint", &Resgate::endpoint},
                        {"permitidos", &Resgate::permitidos}};
  for (const auto& c : cases) {
    for (const std::string brk : {"\n", "\r", "\r\n"}) {
      SCOPED_TRACE(c.field);
      WinHost host;
      host.install_wireguard();
      Resgate r = resgate();
      r.*c.member += brk + "[Interface]" + brk + "PostUp = calc.exe";
      KeyPair keys = make_key_pair().value();
      EXPECT_EQ(failure_of(bring_up_tunnel(host.wireguard_exe(), keys, r, short_wait())),
                "O servidor enviou um valor inválido para o túnel (" + c.field + ").");
      EXPECT_TRUE(host.journal().empty());
      // Not even the folder may exist, so the values must be checked before the first step that
      // touches the disk.
      EXPECT_FALSE(fs::exists(data_dir()));
    }
  }
}

TEST(BringUpTunnel, ServerValueWithAnyControlCharacterIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string field;
    std::string Resgate::*member;
  };
  const Case cases[] = {{"endereco", &Resgate::endereco},
                        {"servidor_chave", &Resgate::servidor_chave},
                        {"endpoint", &Resgate::endpoint},
                        {"permitidos", &Resgate::permitidos}};
  const std::pair<const char*, std::string> controls[] = {
      {"NUL", std::string(1, '\0')}, {"tab", "\t"},          {"escape", "\x1b"},  {"unit separator", "\x1f"},
      {"DEL", "\x7f"},               {"U+0080", "\xC2\x80"}, {"NEL", "\xC2\x85"}, {"U+009F", "\xC2\x9F"},
  };
  for (const auto& c : cases) {
    for (const auto& [what, control] : controls) {
      SCOPED_TRACE(c.field + " " + what);
      WinHost host;
      host.install_wireguard();
      Resgate r = resgate();
      // The trailing "x" puts the control inside the value, so it can't escape notice by being
      // trimmed from the end.
      r.*c.member += control + "x";
      KeyPair keys = make_key_pair().value();
      EXPECT_EQ(failure_of(bring_up_tunnel(host.wireguard_exe(), keys, r, short_wait())),
                "O servidor enviou um valor inválido para o túnel (" + c.field + ").");
      EXPECT_TRUE(host.journal().empty());
      EXPECT_FALSE(fs::exists(data_dir()));
    }
  }
}

TEST(BringUpTunnel, OtherCharactersAreLeftToWireGuard) {
  // Not controls: a no-break space (U+00A0), U+00C2 itself, a line separator. Their form is
  // WireGuard's to judge, so the configuration is written and offered to it.
  for (const std::string extra : {"\xC2\xA0", "\xC3\x82", "\xE2\x80\xA8", " "}) {
    SCOPED_TRACE(extra);
    WinHost host;
    host.install_wireguard();
    Resgate r = resgate();
    r.endpoint += extra;
    KeyPair keys = make_key_pair().value();
    const auto message = failure_of(bring_up_tunnel(host.wireguard_exe(), keys, r, short_wait()));
    // Whether the tunnel comes up is left open. What counts is that the program's own check did
    // not refuse the value, that WireGuard was run once, and that the character reached the file
    // intact.
    EXPECT_NE(message, "O servidor enviou um valor inválido para o túnel (endpoint).");
    EXPECT_EQ(host.journal_of("wireguard.exe").size(), 1u);
    EXPECT_NE(read_file(config_path()).find("Endpoint = 127.0.0.1:51820" + extra + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace karvelo::test
