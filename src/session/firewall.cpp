#include "session/firewall.h"

#include "platform/process.h"
#include "session/files.h"

namespace karvelo {

namespace {

std::string rule_name_argument() { return "name=" + std::string(FIREWALL_RULE_NAME); }

}  // namespace

std::string firewall_remote_ip(std::string_view permitidos) {
  return std::string(permitidos.substr(0, permitidos.find('/')));
}

void delete_firewall_rule() {
  (void)run_command("netsh", {"advfirewall", "firewall", "delete", "rule", rule_name_argument()});
}

void open_firewall(const std::string& remote_ip) {
  // Every rule of the name goes first, ours from an earlier run or another copy's.
  delete_firewall_rule();
  const CommandResult added = run_command("netsh", {"advfirewall", "firewall", "add", "rule", rule_name_argument(),
                                                    "dir=in", "action=allow", "profile=any", "remoteip=" + remote_ip});
  write_log(std::string("firewall ok=") + bool_text(added.ok) + " " + added.output);
}

}  // namespace karvelo
