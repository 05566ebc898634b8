// The firewall rule: its two netsh commands, exactly, and the address taken from `permitidos`.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "session/firewall.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

const std::string RULE = "Karvelo (temporario)";
// Each element is one argument, so the rule name keeps its space and parentheses without quoting.
// The tests compare the whole list, including its order.
const std::vector<std::string> DELETE = {"advfirewall", "firewall", "delete", "rule", "name=Karvelo (temporario)"};

// The address is joined on unchecked, so an empty one gives "remoteip=", as the empty-address case
// below expects.
std::vector<std::string> add(const std::string& remote) {
  return {"advfirewall", "firewall", "add",         "rule",
          "name=Karvelo (temporario)", "dir=in", "action=allow", "profile=any", "remoteip=" + remote};
}

TEST(FirewallRemoteIp, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.66.0.2/32", "10.66.0.2"},
      {"10.66.0.0/24,10.67.0.0/24", "10.66.0.0"},
      {"10.66.0.2, 10.66.0.3", "10.66.0.2, 10.66.0.3"},
      {"/32", ""},
      {"", ""},
      {"fd00:66::2/128", "fd00:66::2"},
      {" 10.66.0.2 /32", " 10.66.0.2 "},
  };
  for (const auto& [permitidos, remote] : cases) EXPECT_EQ(firewall_remote_ip(permitidos), remote) << permitidos;
}

// Rule names need not be unique, so two old rules are planted to show that a single delete removes
// both. It has to come before the add, or it would take the new rule away as well. The rule with
// another name must survive.
TEST(OpenFirewall, DeletesEveryRuleOfTheNameThenAddsOne) {
  WinHost host;
  host.add_rule(RULE, "10.1.1.1");
  host.add_rule(RULE, "10.1.1.2");
  host.add_rule("Outra regra", "10.9.9.9");
  open_firewall(firewall_remote_ip("10.66.0.2/32"));
  const auto journal = host.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], (Invocation{"netsh", DELETE, called_as_bare("netsh")}));
  EXPECT_EQ(journal[1], (Invocation{"netsh", add("10.66.0.2"), called_as_bare("netsh")}));
  const auto rules = host.rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "Outra regra");
  EXPECT_EQ(rules[1].name, RULE);
  EXPECT_EQ(rules[1].dir, "in");
  EXPECT_EQ(rules[1].action, "allow");
  EXPECT_EQ(rules[1].profile, "any");
  EXPECT_EQ(rules[1].remoteip, "10.66.0.2");
  // One message for two commands: the outcome of the delete is not logged, just that of the add.
  EXPECT_EQ(host.log_messages(), std::vector<std::string>{"firewall ok=true Ok."});
}

TEST(OpenFirewall, FailedAddsAreOnlyLogged) {
  struct Case {
    std::string name, permitidos, log;
  };
  // In each case open_firewall returns normally, and the log line is the sole trace of the
  // failure. It carries the tool's own text, or the system's text when netsh cannot be started.
  const Case cases[] = {
      {"refused", "10.66.0.2/32", "firewall ok=false The requested operation requires elevation."},
      {"empty address", "/32", "firewall ok=false A specified IP address or address keyword is not valid."},
      {"netsh missing", "10.66.0.2/32", "firewall ok=false " + os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinHost host;
    // The fault text ends in a line break but the expected log line does not, so trimming is
    // covered too.
    if (c.name == "refused") host.set_fault("rule_add_fail", "The requested operation requires elevation.\n");
    if (c.name == "netsh missing") host.remove_tool("netsh");
    open_firewall(firewall_remote_ip(c.permitidos));
    EXPECT_EQ(host.log_messages(), std::vector<std::string>{c.log});
    EXPECT_TRUE(host.rules().empty());
    if (c.name == "empty address") {
      // Shows that an empty address is still passed to netsh, which rejects it, rather than being
      // caught beforehand.
      EXPECT_EQ(host.journal().back().args.back(), "remoteip=");
    }
  }
}

TEST(DeleteFirewallRule, RemovesEveryRuleOfTheNameAndIgnoresNone) {
  WinHost host;
  delete_firewall_rule();  // none there: netsh fails, nothing is said
  host.add_rule(RULE, "10.1.1.1");
  host.add_rule(RULE, "10.1.1.2");
  delete_firewall_rule();
  EXPECT_TRUE(host.rules().empty());
  // One command per call, the first included: the function does not look for a rule before
  // deleting, and two rules of the same name need no second command.
  EXPECT_EQ(host.journal().size(), 2u);
  for (const auto& inv : host.journal()) EXPECT_EQ(inv.args, DELETE);
  EXPECT_TRUE(host.log_messages().empty());
}

}  // namespace
}  // namespace karvelo::test
