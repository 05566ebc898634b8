#pragma once
// The tunnel configuration in the locked-down program folder, and its WireGuard tunnel service.
#include <filesystem>
#include <string>
#include <string_view>

#include "session/keys.h"
#include "session/names.h"
#include "session/records.h"
#include "session/timings.h"
#include "util/result.h"

namespace karvelo {

inline constexpr int PERSISTENT_KEEPALIVE = 25;

using TunnelConfig = std::string;

TunnelConfig tunnel_config_text(std::string_view secret_base64, const Resgate& resgate);

// Creates and locks down the folder, then writes the file; a failure carries the message.
Result<void> write_tunnel_config(const TunnelConfig& config);

// Installs the service and waits until it runs, then sets demand start; a failure carries the message.
Result<void> install_tunnel_service(const std::filesystem::path& wireguard_exe,
                                    const std::filesystem::path& config_file, const Timings& timings = {});

// The three stages in order; a failure carries the message for the user.
Result<void> bring_up_tunnel(const std::filesystem::path& wireguard_exe, const KeyPair& keys,
                             const Resgate& resgate, const Timings& timings = {});

}  // namespace karvelo
