// The simulated host itself: the tools' outputs, exit codes and state, as the program relies on them.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

// Runs the simulated tools through run_command, the way the program does, and compares their
// output, their success and the state the WinHost keeps. The state carries over from one call to
// the next within a test: an install creates a service, queries move it on, stop and delete end
// it, and netsh and icacls leave rules and grants behind. The other tunnel tests lean on these
// texts and transitions, so a change in the simulation should show up here first.
const std::string SVC = "WireGuardTunnel$karvelo";
const std::string KEY_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string KEY_B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// A configuration the simulated WireGuard accepts; tests make a bad one by adding to it or by
// writing another in its place.
std::string good_config() {
  return "[Interface]\nPrivateKey = " + KEY_A + "\nAddress = 10.66.0.5/32\n\n[Peer]\nPublicKey = " + KEY_B +
         "\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 10.66.0.1/32\nPersistentKeepalive = 25\n";
}

TEST(WinHost, MissingServiceQueryIsError1060WithTheWindowsText) {
  WinHost host;
  const auto r = run_command("sc", {"query", SVC});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.");
  ASSERT_EQ(host.journal().size(), 1u);
  // A run that fails is recorded like any other, with its arguments and the name it was called by.
  EXPECT_EQ(host.journal()[0], (Invocation{"sc", {"query", SVC}, called_as_bare("sc")}));
}

TEST(WinHost, InstalledTunnelStartsPendingThenRuns) {
  WinHost host;
  host.install_wireguard();
  // The file's name matters: the service is called WireGuardTunnel$ plus the name without its
  // extension, so karvelo.conf gives the SVC queried below.
  const auto conf = host.state_dir().parent_path() / "karvelo.conf";
  write_file(conf, good_config());
  const auto inst = run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()});
  ASSERT_TRUE(inst.ok) << inst.output;
  // Asking moves the service on: by default the first query finds it pending and the second finds
  // it running, so an extra query between these two would break the test.
  const auto first = run_command("sc", {"query", SVC});
  EXPECT_TRUE(first.ok);
  EXPECT_NE(first.output.find("STATE              : 2  START_PENDING"), std::string::npos) << first.output;
  const auto second = run_command("sc", {"query", SVC});
  EXPECT_NE(second.output.find("STATE              : 4  RUNNING"), std::string::npos) << second.output;
  ASSERT_EQ(host.services().size(), 1u);
  EXPECT_EQ(host.services()[0].start_type, "AUTO_START");
  EXPECT_EQ(host.services()[0].config, conf.string());

  const auto cfg = run_command("sc", {"config", SVC, "start=", "demand"});
  EXPECT_TRUE(cfg.ok);
  EXPECT_EQ(cfg.output, "[SC] ChangeServiceConfig SUCCESS");
  EXPECT_EQ(host.services()[0].start_type, "DEMAND_START");
  // One argument "start=demand" is not sc's syntax.
  EXPECT_FALSE(run_command("sc", {"config", SVC, "start=demand"}).ok);

  const auto wg = run_command((host.program_files() / "WireGuard" / "wg.exe").string(),
                              {"show", "karvelo", "latest-handshakes"});
  // The peer's public key opens the line and a tab ends it; the handshake time after the tab is
  // left unchecked.
  ASSERT_TRUE(wg.ok) << wg.output;
  EXPECT_EQ(wg.output.substr(0, KEY_B.size() + 1), KEY_B + "\t");

  // Stopping leaves the service listed as STOPPED; it is the delete that removes it.
  EXPECT_TRUE(run_command("sc", {"stop", SVC}).ok);
  EXPECT_EQ(host.services()[0].state, "STOPPED");
  const auto del = run_command("sc", {"delete", SVC});
  EXPECT_EQ(del.output, "[SC] DeleteService SUCCESS");
  EXPECT_TRUE(host.services().empty());
}

TEST(WinHost, RunningAfterAndNeverRunning) {
  WinHost host;
  host.install_wireguard();
  const auto conf = host.state_dir().parent_path() / "karvelo.conf";
  write_file(conf, good_config());
  // Three queries without RUNNING, then the fourth reports it.
  host.set_fault("running_after", "3");
  ASSERT_TRUE(run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()}).ok);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run_command("sc", {"query", SVC}).output.find("RUNNING"), std::string::npos) << i;
  EXPECT_NE(run_command("sc", {"query", SVC}).output.find("RUNNING"), std::string::npos);

  // The earlier fault is still set. Five queries go past its three, so this loop also shows that
  // never running wins over running after a number of queries.
  host.set_fault("service_never_running");
  ASSERT_TRUE(run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()}).ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_command("sc", {"query", SVC}).output.find("RUNNING"), std::string::npos);
  // The second install reused the name, and the host must hold one service and not two.
  EXPECT_EQ(host.services().size(), 1u);
}

TEST(WinHost, MalformedConfigurationAndRefusal) {
  WinHost host;
  host.install_wireguard();
  const auto conf = host.state_dir().parent_path() / "karvelo.conf";
  write_file(conf, "[Interface]\nPrivateKey = nope\n");
  auto r = run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "Invalid value for PrivateKey: nope");
  // A line without "=" spoils an otherwise valid file.
  write_file(conf, good_config() + "Extra\n");
  EXPECT_FALSE(run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()}).ok);
  write_file(conf, good_config());
  // An empty text is still a refusal: the tool fails and prints nothing, even though the
  // configuration is good.
  host.set_fault("install_refuse", "");
  r = run_command(host.wireguard_exe().string(), {"/installtunnelservice", conf.string()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "");
  // Covers all three attempts above; none may leave a service behind.
  EXPECT_TRUE(host.services().empty());
}

TEST(WinHost, FirewallRules) {
  WinHost host;
  const std::vector<std::string> del = {"advfirewall", "firewall", "delete", "rule", "name=Karvelo (temporario)"};
  auto r = run_command("netsh", del);
  // Deleting a rule that isn't there is a failure for netsh, so a caller that clears old rules
  // must be ready for it.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "No rules match the specified criteria.");
  // Two rules under one name: a single delete takes both and leaves the one called "other".
  host.add_rule("Karvelo (temporario)", "10.0.0.1");
  host.add_rule("Karvelo (temporario)", "10.0.0.2");
  host.add_rule("other", "10.0.0.3");
  r = run_command("netsh", del);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "Deleted 2 rule(s).\nOk.");
  ASSERT_EQ(host.rules().size(), 1u);
  r = run_command("netsh", {"advfirewall", "firewall", "add", "rule", "name=Karvelo (temporario)", "dir=in",
                            "action=allow", "profile=any", "remoteip=10.66.0.1"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "Ok.");
  ASSERT_EQ(host.rules().size(), 2u);
  // New rules go to the end, so index 0 is still "other" and index 1 is the one just added.
  EXPECT_EQ(host.rules()[1].remoteip, "10.66.0.1");
  EXPECT_EQ(host.rules()[1].profile, "any");
  // An empty address is refused, not taken as a rule for every address.
  EXPECT_FALSE(run_command("netsh", {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in", "action=allow",
                                     "profile=any", "remoteip="})
                   .ok);
  // The text given with the fault becomes the tool's output.
  host.set_fault("rule_add_fail", "The requested operation requires elevation.");
  r = run_command("netsh", {"advfirewall", "firewall", "add", "rule", "name=x", "dir=in", "action=allow",
                            "profile=any", "remoteip=10.1.1.1"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "The requested operation requires elevation.");
}

TEST(WinHost, IcaclsAndToolRemoval) {
  WinHost host;
  const std::string dir = host.program_data().string();
  const std::vector<std::string> args = {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                         "*S-1-5-32-544:(OI)(CI)F"};
  auto r = run_command("icacls", args);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "processed file: " + dir + "\nSuccessfully processed 1 files; Failed processing 0 files");
  ASSERT_EQ(host.grants().size(), 1u);
  EXPECT_TRUE(host.grants()[0].inheritance_removed);
  EXPECT_EQ(host.grants()[0].grants, (std::vector<std::string>{"*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
  auto missing = args;
  // A path that doesn't exist fails on its own, before any fault is set.
  missing[0] = dir + "/nothere";
  EXPECT_FALSE(run_command("icacls", missing).ok);
  host.set_fault("icacls_fail");
  EXPECT_FALSE(run_command("icacls", args).ok);

  host.remove_tool("sc");
  EXPECT_FALSE(run_command("sc", {"query", SVC}).ok);
  // A removed tool never starts, so it leaves no trace in the journal, unlike a tool that runs and
  // fails.
  EXPECT_EQ(host.journal_of("sc").size(), 0u);
}

TEST(WinHost, JournalKeepsArgumentsExactly) {
  WinHost host;
  // An empty argument, a space, a line break and a byte that is not UTF-8 would each be lost or
  // split by a careless record. The comparison of whole vectors checks the bounds between
  // arguments as well as their content.
  const std::vector<std::string> odd = {"", "a b", "line\nbreak", "12 3:x", "\xff"};
  (void)run_command("sc", odd);
  ASSERT_EQ(host.journal().size(), 1u);
#ifdef _WIN32
  // A Windows command line is UTF-16 text: a byte that is not UTF-8 arrives as U+FFFD.
  std::vector<std::string> arrived = odd;
  arrived.back() = "\xEF\xBF\xBD";
  EXPECT_EQ(host.journal()[0].args, arrived);
#else
  EXPECT_EQ(host.journal()[0].args, odd);
#endif
}

TEST(WinHost, ConcurrentInvocationsKeepTheStateWhole) {
  WinHost host;
  constexpr int PER_THREAD = 25;
  // The results are ignored because checks in two threads would add nothing: the totals after the
  // join tell whether a call was lost.
  auto adder = [](const std::string& prefix) {
    for (int i = 0; i < PER_THREAD; ++i)
      (void)run_command("netsh", {"advfirewall", "firewall", "add", "rule", "name=" + prefix + std::to_string(i), "dir=in",
                                  "action=allow", "profile=any", "remoteip=10.0.0.1"});
  };
  std::thread a(adder, "a"), b(adder, "b");
  a.join();
  b.join();
  // Two threads with 25 rules each, named a0 to a24 and b0 to b24, must give 50 rules and 50
  // journal entries. If two runs read the same state and both wrote it back, one rule would vanish
  // and the count would fall short.
  EXPECT_EQ(host.rules().size(), 2u * PER_THREAD);
  EXPECT_EQ(host.journal().size(), 2u * PER_THREAD);
}

}  // namespace
}  // namespace karvelo::test
