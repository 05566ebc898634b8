#include "session/removal.h"

#include <filesystem>

#include "platform/process.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/firewall.h"
#include "session/names.h"
#include "session/wireguard.h"

namespace karvelo {

bool tunnel_service_exists() { return run_command("sc", {"query", std::string(TUNNEL_SERVICE_NAME)}).ok; }

namespace {

// The rule and the key file go whether or not a service is found.
void remove_rule_and_file() {
  delete_firewall_rule();
  std::error_code ec;
  std::filesystem::remove(config_path(), ec);
}

}  // namespace

void remove_tunnel() {
  if (tunnel_service_exists()) {
    if (const auto wireguard = find_wireguard_exe()) {
      const CommandResult r = run_command(path_text(*wireguard), {"/uninstalltunnelservice", std::string(TUNNEL_NAME)});
      write_log(std::string("uninstalltunnelservice ok=") + bool_text(r.ok) + " " + r.output);
    }
    // Without WireGuard, or when its uninstall left the service, the service manager removes it.
    if (tunnel_service_exists()) {
      (void)run_command("sc", {"stop", std::string(TUNNEL_SERVICE_NAME)});
      (void)run_command("sc", {"delete", std::string(TUNNEL_SERVICE_NAME)});
    }
  }
  remove_rule_and_file();
}

void cleanup_previous_run(StateHandle state) {
  // A run killed before its service existed, or after it was gone, may have left the rule (open
  // to the support address) and the key file without one: both go at every start.
  if (tunnel_service_exists()) {
    write_log("limpando tunel de execucao anterior");
    remove_tunnel();
  } else {
    remove_rule_and_file();
  }
  state->write_quietly({.phase = CodeEntry{}});
  // No repaint: the window repaints by itself while it shows Working.
  state.reset();
}

}  // namespace karvelo
