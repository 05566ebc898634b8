// wireguard.exe /installtunnelservice and /uninstalltunnelservice; wg.exe show NAME latest-handshakes.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools.h"
#include "wg_config.h"

namespace karvelo::winhost {
namespace fs = std::filesystem;
namespace {

// Joined to the tunnel's name to form the service's name; install, uninstall and run_wg must all
// use it to find the same service.
const std::string SERVICE_PREFIX = "WireGuardTunnel$";

// Validates the file and its name before touching host.state, so a refused configuration leaves an
// existing tunnel of that name as it was.
int install(Host& host, const std::string& conf) {
  if (const auto msg = host.fault("install_refuse")) {
    host.out = *msg;
    return 1;
  }
  const fs::path file(conf);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    host.out = "open " + conf + ": The system cannot find the file specified.\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The file name gives the tunnel name: dir/wg0.conf becomes wg0 and the service
  // WireGuardTunnel$wg0.
  const std::string name = file.stem().string();
  if (file.extension() != ".conf" || !valid_tunnel_name(name)) {
    host.out = "Invalid tunnel name: " + file.filename().string() + "\n";
    return 1;
  }
  const auto parsed = parse_tunnel_file(text.str());
  if (!parsed) {
    host.out = parsed.error() + "\n";
    return 1;
  }
  // An existing service of the name is replaced by the new tunnel.
  const std::string service = SERVICE_PREFIX + name;
  // The comparison ignores case, so installing WG0 also replaces wg0.
  std::erase_if(host.state.services, [&](const Service& s) { return same_word(s.name, service); });
  // The number of sc queries that still see START_PENDING before one reports RUNNING, unless the
  // "running_after" fault sets another.
  int pending = 1;
  if (const auto n = host.fault("running_after")) pending = std::atoi(n->c_str());
  std::error_code ec;
  // Stored as an absolute path so that it doesn't depend on this invocation's working directory;
  // if that fails, the path is kept as given.
  const fs::path absolute = fs::absolute(file, ec);
  host.state.services.push_back(
      {service, "START_PENDING", "AUTO_START", (ec ? file : absolute).string(), parsed.value().peer_keys, pending});
  host.changed = true;
  return 0;
}

// Expects the bare tunnel name, without a path, the .conf extension or the service prefix.
int uninstall(Host& host, const std::string& name) {
  if (const auto msg = host.fault("uninstall_fail")) {
    host.out = *msg;
    return 1;
  }
  Service* svc = host.find_service(SERVICE_PREFIX + name);
  if (svc == nullptr) {
    host.out = "The specified service does not exist as an installed service.\n";
    return 1;
  }
  // Matches by address, so only the service just found is erased, and svc is no longer usable
  // afterwards.
  std::erase_if(host.state.services, [&](const Service& s) { return &s == svc; });
  host.changed = true;
  return 0;
}

}  // namespace

int run_wireguard(Host& host, const Args& args) {
  if (args.size() == 2 && same_word(args[0], "/installtunnelservice")) return install(host, args[1]);
  if (args.size() == 2 && same_word(args[0], "/uninstalltunnelservice")) return uninstall(host, args[1]);
  host.out =
      "Usage: wireguard.exe [\n  (no argument): elevate and install manager service\n"
      "  /installtunnelservice CONFIG_PATH\n  /uninstalltunnelservice TUNNEL_NAME\n]\n";
  return 1;
}

int run_wg(Host& host, const Args& args) {
  // These words are compared exactly, unlike the options of run_wireguard, which may be in any
  // case.
  if (args.size() != 3 || args[0] != "show" || args[2] != "latest-handshakes") {
    host.out = "Usage: wg show <interface> latest-handshakes\n";
    return 1;
  }
  if (const auto msg = host.fault("wg_fail")) {
    host.out = *msg;
    return 1;
  }
  // Only sets the flag and returns; the hang itself must wait until the state has been saved and
  // unlocked.
  if (host.fault("wg_hang")) {
    host.hang = true;
    return 0;
  }
  const Service* svc = host.find_service(SERVICE_PREFIX + args[1]);
  // A tunnel that is still starting can be read too, but its handshake times are all 0.
  if (svc == nullptr || (svc->state != "RUNNING" && svc->state != "START_PENDING")) {
    host.out = "Unable to access interface: The system cannot find the file specified.\n";
    return 1;
  }
  if (const auto garbage = host.fault("handshake_garbage")) {
    host.out = *garbage;
    return 0;
  }
  // Zero stands for no handshake yet. Otherwise the time is now minus the age in seconds: at 1000
  // with the default age of 5, the output says 995.
  long long when = 0;
  if (svc->state == "RUNNING" && !host.fault("handshake_none")) {
    long long age = 5;
    if (const auto a = host.fault("handshake_age")) age = std::atoll(a->c_str());
    when = static_cast<long long>(std::time(nullptr)) - age;
  }
  // Prints one line for each peer key stored at installation, all with the same time; a tunnel
  // without peers prints nothing and still succeeds.
  for (const auto& peer : svc->peers) host.out += peer + "\t" + std::to_string(when) + "\n";
  return 0;
}

}  // namespace karvelo::winhost
