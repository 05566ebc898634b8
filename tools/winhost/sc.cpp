// sc: query, config, stop and delete of the simulated services.
#include <cstdlib>
#include <string>

#include "tools.h"

namespace karvelo::winhost {
namespace {

// These are returned as the tool's exit codes; the texts below repeat 5, 1060 and 1062 by hand, so
// number and message have to change together.
constexpr int ERROR_ACCESS_DENIED = 5;
constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr int ERROR_INVALID_COMMAND_LINE = 1639;

const char* const NOT_INSTALLED = "The specified service does not exist as an installed service.";

// A state with none of these names is numbered like STOPPED.
int state_number(const std::string& state) {
  if (state == "STOPPED") return 1;
  if (state == "START_PENDING") return 2;
  if (state == "STOP_PENDING") return 3;
  if (state == "RUNNING") return 4;
  return 1;
}

// Builds the text that query and stop print. The state is passed separately from the service
// because stop reports STOP_PENDING, a state it never stores.
std::string status_block(const std::string& name, const std::string& state) {
  const bool running = state == "RUNNING";
  std::string s = "\nSERVICE_NAME: " + name + "\n";
  s += "        TYPE               : 10  WIN32_OWN_PROCESS\n";
  // Gives the number and then the name, for example "4  RUNNING".
  s += "        STATE              : " + std::to_string(state_number(state)) + "  " + state + "\n";
  s += running ? "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\n"
               : "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n";
  s += "        WIN32_EXIT_CODE    : 0  (0x0)\n";
  s += "        SERVICE_EXIT_CODE  : 0  (0x0)\n";
  s += "        CHECKPOINT         : 0x0\n";
  // The hint is in milliseconds: 0x7d0 is 2000, shown for states that are neither RUNNING nor
  // STOPPED.
  s += running || state == "STOPPED" ? "        WAIT_HINT          : 0x0\n" : "        WAIT_HINT          : 0x7d0\n";
  return s;
}

int usage(Host& host) {
  host.out =
      "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
      "        Service Control Manager and services.\nUSAGE:\n"
      "        sc <server> [command] [service name] <option1> <option2>...\n";
  return ERROR_INVALID_COMMAND_LINE;
}

// what names the call that failed, which differs between query and the other commands; the rest of
// the message is the same.
int missing(Host& host, const char* what) {
  host.out = std::string("[SC] ") + what + " FAILED 1060:\n\n" + NOT_INSTALLED + "\n";
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

// The state a query reports, moving a starting tunnel service on to RUNNING after its pending queries.
void advance(Host& host, Service& svc) {
  // With the "service_never_running" fault the count isn't used up either, so the service stays in
  // START_PENDING for as long as the fault is set.
  if (svc.state != "START_PENDING" || host.fault("service_never_running")) return;
  // With pending_queries at 1, the first query lowers it to 0 and still reports START_PENDING, and
  // the second finds 0 and reports RUNNING.
  if (svc.pending_queries > 0) {
    --svc.pending_queries;
  } else {
    svc.state = "RUNNING";
  }
  // A lowered count must be saved as well as a new state, or the next invocation would start from
  // the old count.
  host.changed = true;
}

int query(Host& host, const std::string& name) {
  Service* svc = host.find_service(name);
  if (svc == nullptr) return missing(host, "EnumQueryServicesStatus:OpenService");
  // Runs before the block is built, so the output shows the state this query has just led to.
  advance(host, *svc);
  host.out = status_block(svc->name, svc->state);
  // Replaces the exit code alone; the status block has already been written to host.out.
  if (const auto code = host.fault("sc_query_exit")) return std::atoi(code->c_str());
  return 0;
}

// "start=" and "demand" arrive as two arguments: sc's options are a keyword ending in "=" and a value.
int config(Host& host, const Args& args) {
  // After "config" and the service name there must be at least one complete pair, which also keeps
  // args[i + 1] below within bounds.
  if (args.size() < 4 || (args.size() - 2) % 2 != 0) return usage(host);
  std::string start_type;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key.empty() || key.back() != '=') return usage(host);
    // Other options are skipped together with their values. They count as well formed if the
    // keyword ends in an equals sign.
    if (!same_word(key, "start=")) continue;
    if (same_word(value, "demand"))
      start_type = "DEMAND_START";
    else if (same_word(value, "auto"))
      start_type = "AUTO_START";
    else if (same_word(value, "disabled"))
      start_type = "DISABLED";
    else
      return usage(host);
  }
  // The order decides which error is seen: usage first, then the simulated denial, then the
  // missing service.
  if (host.fault("sc_config_fail")) {
    host.out = "[SC] OpenService FAILED 5:\n\nAccess is denied.\n";
    return ERROR_ACCESS_DENIED;
  }
  Service* svc = host.find_service(args[1]);
  if (svc == nullptr) return missing(host, "OpenService");
  // Empty when no start= was given; the start type then stays as it was, though success is still
  // reported.
  if (!start_type.empty()) svc->start_type = start_type;
  host.changed = true;
  host.out = "[SC] ChangeServiceConfig SUCCESS\n";
  return 0;
}

int stop(Host& host, const std::string& name) {
  Service* svc = host.find_service(name);
  if (svc == nullptr) return missing(host, "OpenService");
  if (svc->state == "STOPPED") {
    host.out = "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n";
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  // The caller is told STOP_PENDING while STOPPED is stored, so the next query already shows the
  // service as stopped.
  host.out = status_block(svc->name, "STOP_PENDING");
  svc->state = "STOPPED";  // the tunnel stops at once
  host.changed = true;
  return 0;
}

int remove(Host& host, const std::string& name) {
  Service* svc = host.find_service(name);
  if (svc == nullptr) return missing(host, "OpenService");
  // Compares addresses, so exactly the element that was found goes, whatever the names of the
  // others. svc must not be used after this line.
  std::erase_if(host.state.services, [&](const Service& s) { return &s == svc; });
  host.changed = true;
  host.out = "[SC] DeleteService SUCCESS\n";
  return 0;
}

}  // namespace

int run_sc(Host& host, const Args& args) {
  // Each command needs a service name, and args[1] is read below on the strength of this check.
  if (args.size() < 2) return usage(host);
  const std::string& cmd = args[0];
  if (same_word(cmd, "query") && args.size() == 2) return query(host, args[1]);
  if (same_word(cmd, "config")) return config(host, args);
  if (same_word(cmd, "stop") && args.size() == 2) return stop(host, args[1]);
  if (same_word(cmd, "delete") && args.size() == 2) return remove(host, args[1]);
  return usage(host);
}

}  // namespace karvelo::winhost
