#pragma once
// Finding WireGuard for Windows, and installing it from the support server when it is missing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/names.h"
#include "session/timings.h"
#include "util/result.h"

namespace karvelo {

inline constexpr std::string_view WIREGUARD_INSTALL_PAGE = "www.wireguard.com/install";
// The package runs with administrator rights: a valid signature by anybody else is not enough.
inline constexpr std::string_view WIREGUARD_PUBLISHER = "WireGuard LLC";

// ProgramFiles, ProgramW6432 (each only when set), then the fixed default; the first that exists.
std::optional<std::filesystem::path> find_wireguard_exe();

// wg.exe in the folder of wireguard.exe.
std::filesystem::path wg_exe_path(const std::filesystem::path& wireguard_exe);

// The path of wireguard.exe (found, or installed after a verified download), or the message for the user.
Result<std::filesystem::path> ensure_wireguard(const std::string& base_url,
                                               std::chrono::milliseconds download_timeout = DOWNLOAD_TIMEOUT);

}  // namespace karvelo
