#pragma once
// The fixed names the program gives what it leaves on the computer: tunnel, service, firewall rule,
// folder and files. Kept apart so that any piece can name them without including another's header.
#include <string_view>

namespace karvelo {

inline constexpr std::string_view TUNNEL_NAME = "karvelo";
inline constexpr std::string_view TUNNEL_SERVICE_NAME = "WireGuardTunnel$karvelo";
inline constexpr std::string_view FIREWALL_RULE_NAME = "Karvelo (temporario)";
inline constexpr std::string_view DATA_DIR_NAME = "Karvelo";
inline constexpr std::string_view LOG_FILE_NAME = "karvelo.log";
inline constexpr std::string_view PACKAGE_FILE_NAME = "karvelo-wireguard.msi";

}  // namespace karvelo
