#pragma once
// Reading a WireGuard tunnel configuration the way WireGuard for Windows accepts it.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace karvelo::winhost {

struct TunnelFile {
  std::string private_key;
  std::vector<std::string> peer_keys;
};

// The parsed file, or the reason it was refused.
Result<TunnelFile> parse_tunnel_file(std::string_view text);

// A tunnel name as WireGuard allows it: 1 to 32 of [A-Za-z0-9_=+.-].
bool valid_tunnel_name(std::string_view name);

}  // namespace karvelo::winhost
