// netsh advfirewall firewall add|delete rule: the simulated firewall rules.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <map>
#include <string>

#include "tools.h"

namespace karvelo::winhost {
namespace {

// Text made up of blanks alone gives an empty string: i then equals the size, which substr
// accepts.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Only the verdict of inet_pton is used; buf is 16 bytes because an IPv6 address needs that many.
bool is_address(const std::string& a) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, a.c_str(), buf) == 1 || ::inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

bool is_prefix(const std::string& addr, const std::string& bits) {
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(bits);
  return n <= (addr.find(':') != std::string::npos ? 128 : 32);
}

// Keywords, addresses, subnets and ranges, comma-separated, as the firewall accepts them.
bool valid_remote(const std::string& value) {
  if (value.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string entry = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool ok = false;
    for (const char* word : {"any", "localsubnet", "dns", "dhcp", "wins", "defaultgateway"})
      ok = ok || same_word(entry, word);
    if (!ok) {
      // A keyword has been ruled out by now. A slash is looked for before a dash, so an entry with
      // both is read as a subnet, whose prefix check then refuses the dash.
      const auto slash = entry.find('/');
      const auto dash = entry.find('-');
      if (slash != std::string::npos)
        ok = is_address(entry.substr(0, slash)) && is_prefix(entry.substr(0, slash), entry.substr(slash + 1));
      else if (dash != std::string::npos)
        ok = is_address(entry.substr(0, dash)) && is_address(entry.substr(dash + 1));
      else
        ok = is_address(entry);
    }
    if (!ok) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

int not_found(Host& host, const Args& args) {
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  host.out = "The following command was not found: " + cmd + ".\n";
  return 1;
}

int invalid(Host& host, const std::string& why) {
  host.out = "\n" + why + "\n\nUsage: add rule name=<string>\n      dir=in|out\n      action=allow|block|bypass\n";
  return 1;
}

}  // namespace

// Parses the key=value options once for both verbs, then either deletes by name or validates and
// adds a rule. host.changed is set only where the rules were really altered.
int run_netsh(Host& host, const Args& args) {
  // The size test comes first because args[0] to args[3] are read without further checks.
  if (args.size() < 4 || !same_word(args[0], "advfirewall") || !same_word(args[1], "firewall") ||
      !same_word(args[3], "rule"))
    return not_found(host, args);
  std::map<std::string, std::string> opts;
  for (std::size_t i = 4; i < args.size(); ++i) {
    // The split is at the first equals sign, so a value such as a rule name may contain more of
    // them.
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) return invalid(host, "A specified value is not valid.");
    std::string key = args[i].substr(0, eq);
    // Keys are folded to lower case for the exact lookups below; values keep their case, and a
    // repeated key keeps its last value.
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    opts[key] = args[i].substr(eq + 1);
  }
  if (!opts.count("name")) return invalid(host, "A specified value is not valid.");
  const std::string name = opts["name"];

  if (same_word(args[2], "delete")) {
    const auto before = host.state.rules.size();
    // Names are compared exactly, case included. Adding doesn't look for duplicates, so one delete
    // may remove several rules, and the count goes into the output.
    std::erase_if(host.state.rules, [&](const Rule& r) { return r.name == name; });
    const auto deleted = before - host.state.rules.size();
    if (deleted == 0) {
      host.out = "\nNo rules match the specified criteria.\n\n";
      return 1;
    }
    host.changed = true;
    host.out = "\nDeleted " + std::to_string(deleted) + " rule(s).\nOk.\n\n";
    return 0;
  }
  if (!same_word(args[2], "add")) return not_found(host, args);

  // The keys protocol, localport, remoteport and enable are accepted here, but their values are
  // neither checked nor stored in the rule.
  for (const auto& [key, value] : opts)
    if (key != "name" && key != "dir" && key != "action" && key != "profile" && key != "remoteip" &&
        key != "protocol" && key != "localport" && key != "remoteport" && key != "enable")
      return invalid(host, "A specified value is not valid.");
  // A missing dir or action becomes an empty string, which the checks below refuse, so both are in
  // effect required.
  const std::string dir = opts.count("dir") ? opts["dir"] : "";
  const std::string action = opts.count("action") ? opts["action"] : "";
  if (!same_word(dir, "in") && !same_word(dir, "out")) return invalid(host, "A specified value is not valid.");
  if (!same_word(action, "allow") && !same_word(action, "block") && !same_word(action, "bypass"))
    return invalid(host, "A specified value is not valid.");
  const std::string profile = opts.count("profile") ? opts["profile"] : "any";
  const std::string remoteip = opts.count("remoteip") ? opts["remoteip"] : "any";
  // Blanks around the whole value are refused too: " any" passes valid_remote once trimmed but
  // differs from its trimmed form.
  if (!valid_remote(trim(remoteip)) || trim(remoteip) != remoteip) {
    host.out = "\nA specified IP address or address keyword is not valid.\n\n";
    return 1;
  }
  // Tested after validation, so bad arguments get their own message even when this fault is set.
  if (const auto msg = host.fault("rule_add_fail")) {
    host.out = *msg;
    return 1;
  }
  host.state.rules.push_back({name, dir, action, profile, remoteip});
  host.changed = true;
  host.out = "Ok.\n\n";
  return 0;
}

}  // namespace karvelo::winhost
