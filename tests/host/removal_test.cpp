// Taking the tunnel away at teardown and at start-up, checked against what the host holds afterwards.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "session/files.h"
#include "session/firewall.h"
#include "session/keys.h"
#include "session/removal.h"
#include "session/tunnel.h"
#include "support/outcome.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;

// WireGuard for Windows names a tunnel's service "WireGuardTunnel$" followed by the config file's
// name without its extension, here karvelo.conf.
const std::string SVC = "WireGuardTunnel$karvelo";
const std::string RULE = "Karvelo (temporario)";
const std::vector<std::string> NETSH_DELETE = {"advfirewall", "firewall", "delete", "rule", "name=Karvelo (temporario)"};

// program + arguments of every invocation, for order checks.
std::vector<std::string> trail(const WinHost& host) {
  // Arguments are joined with single spaces and no quotes, so the rule name, one argument with a
  // space in it, reads like two. The expected lines below are written the same way.
  std::vector<std::string> out;
  for (const auto& inv : host.journal()) {
    std::string line = inv.program;
    for (const auto& a : inv.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

// These strings are built from SVC when the program starts. Within one file that happens from top
// to bottom, so SVC must stay above them.
const std::string QUERY = "sc query " + SVC;
const std::string UNINSTALL = "wireguard.exe /uninstalltunnelservice karvelo";
const std::string STOP = "sc stop " + SVC;
const std::string DELETE = "sc delete " + SVC;
const std::string NETSH = "netsh advfirewall firewall delete rule name=Karvelo (temporario)";

// Leaves the three things a killed run can leave: the service, the firewall rule and the config
// file with its key. Nothing is started, so the journal stays empty and a test's trail holds only
// the calls of the removal.
void leave_tunnel_behind(WinHost& host, const std::string& state = "RUNNING") {
  host.add_service(SVC, state);
  host.add_rule(RULE, "10.66.0.1");
  fs::create_directories(data_dir());
  write_file(config_path(), "[Interface]\nPrivateKey = secret\n");
}

StateHandle working_state() { return make_state({Working{"Verificando..."}, "", std::nullopt, false}); }

// The ASSERT inside returns from this helper only; the calling test goes on. It is still needed,
// since std::get would throw on another phase.
void expect_code_entry_without_error(const StateHandle& state) {
  const auto phase = state->snapshot().phase;
  ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
  EXPECT_EQ(std::get<CodeEntry>(phase).error, std::nullopt);
}

TEST(TunnelServiceExists, FollowsScQuery) {
  WinHost host;
  EXPECT_FALSE(tunnel_service_exists());
  host.add_service(SVC, "STOPPED");
  EXPECT_TRUE(tunnel_service_exists());
  host.remove_tool("sc");
  // The service is not asked about directly: when sc cannot run, the answer is the same as for a
  // missing service.
  EXPECT_FALSE(tunnel_service_exists());
}

TEST(Cleanup, NoLeftoverServiceStillRemovesTheRuleAndTheFile) {
  WinHost host;
  host.install_wireguard();
  // A run killed before its service existed, or after it was removed, leaves these two behind.
  host.add_rule(RULE, "10.66.0.1");
  fs::create_directories(data_dir());
  write_file(config_path(), "old");
  auto state = working_state();
  cleanup_previous_run(state);
  // One query finds no service, so no uninstall, stop or delete follows. The netsh call does not
  // depend on that answer.
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, NETSH}));
  EXPECT_TRUE(host.log_messages().empty());
  EXPECT_TRUE(host.nothing_left());
  expect_code_entry_without_error(state);
  EXPECT_EQ(state.use_count(), 1);  // the thread's handle was given up
}

TEST(Cleanup, NothingLeftAtAllIsNoFailure) {
  WinHost host;
  auto state = working_state();
  cleanup_previous_run(state);
  // The rule is deleted without first asking whether it exists, and having nothing to delete
  // leaves no line in the log.
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, NETSH}));
  EXPECT_TRUE(host.log_messages().empty());
  EXPECT_TRUE(host.nothing_left());
  expect_code_entry_without_error(state);
}

TEST(Cleanup, LeftoverWithWorkingUninstall) {
  WinHost host;
  host.install_wireguard();
  leave_tunnel_behind(host);
  auto state = working_state();
  cleanup_previous_run(state);
  // Three queries: one finds the leftover, one comes right before the uninstall, and one after it.
  // The last finds the service gone, so sc stop and sc delete are skipped.
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, QUERY, UNINSTALL, QUERY, NETSH}));
  EXPECT_EQ(host.journal_of("wireguard.exe")[0].called_as, path_text(host.wireguard_exe()));
  EXPECT_EQ(host.log_messages(),
            (std::vector<std::string>{"limpando tunel de execucao anterior", "uninstalltunnelservice ok=true "}));
  EXPECT_TRUE(host.nothing_left());
  expect_code_entry_without_error(state);
}

TEST(Cleanup, LeftoverWithoutWireGuardIsStoppedAndDeleted) {
  for (const std::string state_name : {"RUNNING", "STOPPED", "START_PENDING"}) {
    SCOPED_TRACE(state_name);
    WinHost host;
    leave_tunnel_behind(host, state_name);
    auto state = working_state();
    cleanup_previous_run(state);
    // With no wireguard.exe the uninstall is left out, but the query after it still runs, finds
    // the service and leads to stop and delete. The stop is sent whatever the state, even to a
    // service already stopped.
    EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, QUERY, QUERY, STOP, DELETE, NETSH}));
    EXPECT_EQ(host.log_messages(), std::vector<std::string>{"limpando tunel de execucao anterior"});
    EXPECT_TRUE(host.nothing_left());
    expect_code_entry_without_error(state);
  }
}

TEST(Cleanup, FailedUninstallIsLoggedThenStopAndDeleteFollow) {
  WinHost host;
  host.install_wireguard();
  host.set_fault("uninstall_fail", "Access is denied.\r\n");
  leave_tunnel_behind(host);
  auto state = working_state();
  cleanup_previous_run(state);
  // The query after the failed uninstall still finds the service, which is what brings in stop and
  // delete. The log line keeps the tool's text without its line end.
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, QUERY, UNINSTALL, QUERY, STOP, DELETE, NETSH}));
  EXPECT_EQ(host.log_messages(), (std::vector<std::string>{"limpando tunel de execucao anterior",
                                                           "uninstalltunnelservice ok=false Access is denied."}));
  EXPECT_TRUE(host.nothing_left());
  expect_code_entry_without_error(state);
}

TEST(Cleanup, WithoutScTheServiceStaysButTheRuleAndTheFileGo) {
  WinHost host;
  leave_tunnel_behind(host);
  host.remove_tool("sc");
  auto state = working_state();
  cleanup_previous_run(state);
  // A tool that is not there leaves no journal entry, so no query shows. The service then counts
  // as absent, which is also why no line about a leftover is logged.
  EXPECT_EQ(trail(host), std::vector<std::string>{NETSH});
  // Read from the host's own record, as sc is no longer there to ask.
  EXPECT_EQ(host.services().size(), 1u);
  EXPECT_TRUE(host.rules().empty());
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(host.log_messages().empty());
  expect_code_entry_without_error(state);
}

TEST(Cleanup, ReplacesAnyPhaseAndRequestsNoRepaint) {
  WinHost host;
  leave_tunnel_behind(host);
  // Starts from an old error, so the check below shows that the phase is replaced and its error
  // does not survive.
  auto state = make_state({CodeEntry{"erro antigo"}, "", std::nullopt, false});
  RecordingRepaint repaint(state);
  cleanup_previous_run(state);
  expect_code_entry_without_error(state);
  EXPECT_EQ(repaint.count(), 0);
}

TEST(RemoveTunnel, ServiceAlreadyGoneOnlyDeletesRuleAndFile) {
  WinHost host;
  host.install_wireguard();
  host.add_rule(RULE, "10.66.0.1");
  fs::create_directories(data_dir());
  write_file(config_path(), "x");
  remove_tunnel();
  // The same two calls as a start-up with no service: the rule and the file go even when there is
  // nothing to uninstall.
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, NETSH}));
  EXPECT_TRUE(host.nothing_left());
  EXPECT_TRUE(host.log_messages().empty());
}

TEST(RemoveTunnel, NothingThereIsNoFailure) {
  WinHost host;
  remove_tunnel();
  EXPECT_EQ(trail(host), (std::vector<std::string>{QUERY, NETSH}));
  EXPECT_TRUE(host.nothing_left());
}

TEST(RemoveTunnel, WithoutScTheRuleAndTheFileStillGo) {
  WinHost host;
  host.install_wireguard();
  leave_tunnel_behind(host);
  host.remove_tool("sc");
  remove_tunnel();
  // WireGuard is installed here, yet no uninstall is tried: without sc the service counts as
  // absent.
  EXPECT_EQ(trail(host), std::vector<std::string>{NETSH});
  EXPECT_TRUE(host.rules().empty());
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_EQ(host.services().size(), 1u);
}

TEST(RemoveTunnel, AfterAWholeSetUpNothingRemains) {
  WinHost host;
  host.install_wireguard();
  Resgate r;
  r.endereco = "10.66.0.5/32";
  r.servidor_chave = key_base64(make_key_pair().value().public_key);
  r.endpoint = "127.0.0.1:51820";
  r.permitidos = "10.66.0.1/32";
  KeyPair keys = make_key_pair().value();
  Timings t;
  // A short polling interval keeps the wait for the service from slowing the test.
  t.service_poll_interval = std::chrono::milliseconds(5);
  ASSERT_EQ(failure_of(bring_up_tunnel(host.wireguard_exe(), keys, r, t)), std::nullopt);
  open_firewall(firewall_remote_ip(r.permitidos));
  // Makes sure that there is something to remove; otherwise nothing_left would hold even if the
  // set-up had done nothing.
  ASSERT_EQ(host.services().size(), 1u);
  ASSERT_EQ(host.rules().size(), 1u);
  remove_tunnel();
  EXPECT_TRUE(host.nothing_left());
  EXPECT_TRUE(fs::is_directory(data_dir()));  // the folder and the log stay
  // The last line is the uninstall's: deleting the rule and the file afterwards adds nothing to
  // the log.
  EXPECT_EQ(host.log_messages().back(), "uninstalltunnelservice ok=true ");
}

}  // namespace
}  // namespace karvelo::test
