#pragma once
// Every timing of the session in one value; the defaults are the program's constants.
// Tests pass shorter ones so that waits of seconds take milliseconds.
#include <chrono>
#include <cstdint>

namespace karvelo {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds WORKER_TICK = 250ms;
inline constexpr std::chrono::milliseconds HANDSHAKE_CHECK_INTERVAL = 5s;
inline constexpr std::uint64_t HANDSHAKE_MAX_AGE = 180;  // wall-clock seconds
inline constexpr std::chrono::milliseconds SESSION_POLL_INTERVAL = 15s;
// A wg.exe that hangs must not hold the session watch: past this its run counts as no handshake.
inline constexpr std::chrono::milliseconds HANDSHAKE_CHECK_TIMEOUT = 10s;
inline constexpr std::chrono::milliseconds TUNNEL_START_TIMEOUT = 30s;
inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL = 500ms;
inline constexpr std::chrono::milliseconds API_TIMEOUT = 20s;
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT = 300s;

struct Timings {
  std::chrono::milliseconds worker_tick = WORKER_TICK;
  std::chrono::milliseconds handshake_check_interval = HANDSHAKE_CHECK_INTERVAL;
  std::chrono::milliseconds session_poll_interval = SESSION_POLL_INTERVAL;
  std::chrono::milliseconds handshake_check_timeout = HANDSHAKE_CHECK_TIMEOUT;
  std::chrono::milliseconds tunnel_start_timeout = TUNNEL_START_TIMEOUT;
  std::chrono::milliseconds service_poll_interval = SERVICE_POLL_INTERVAL;
  std::chrono::milliseconds api_timeout = API_TIMEOUT;
  std::chrono::milliseconds download_timeout = DOWNLOAD_TIMEOUT;
};

}  // namespace karvelo
