#pragma once
// The simulated Windows tools: each takes the invocation's arguments and the locked host, prints what
// the real tool would print and returns its exit code.
#include <filesystem>
#include <string>
#include <vector>

#include "host_state.h"

namespace karvelo::winhost {

struct Host {
  std::filesystem::path dir;  // the state folder, locked for the whole invocation
  HostState state;
  bool changed = false;  // state to be saved at the end
  std::string out;       // what the tool prints (to standard output, as the real tools do)
  bool hang = false;     // once the state is saved and unlocked, never end (nor let a child end)
  bool pause = false;    // once the state is saved and unlocked, never end (pause_at)

  std::optional<std::string> fault(std::string_view key) const { return winhost::fault(dir, key); }
  Service* find_service(const std::string& name);
};

using Args = std::vector<std::string>;

int run_sc(Host& host, const Args& args);
int run_netsh(Host& host, const Args& args);
int run_icacls(Host& host, const Args& args);
int run_msiexec(Host& host, const Args& args);
int run_wireguard(Host& host, const Args& args);
int run_wg(Host& host, const Args& args);

// Case-insensitive ASCII comparison, as Windows tools read their keywords.
bool same_word(std::string_view a, std::string_view b);

}  // namespace karvelo::winhost
