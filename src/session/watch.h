#pragma once
// The connected session: stop request, deadline, handshake checks and polls, then the teardown.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/http.h"
#include "session/state.h"
#include "session/timings.h"

namespace karvelo {

inline constexpr std::string_view REASON_USER = "Acesso encerrado por você.";
inline constexpr std::string_view REASON_TIME = "O tempo do acesso terminou.";
inline constexpr std::string_view REASON_SUPPORT = "O suporte encerrou o acesso.";

// Whether `wg.exe ... latest-handshakes` output (valid UTF-8, as run_command gives it) shows a
// handshake younger than HANDSHAKE_MAX_AGE at `wall_clock`; never for a wall clock before 1970.
bool handshake_is_recent(std::string_view output, std::chrono::system_clock::time_point wall_clock);

// Runs wg.exe afresh; false on any failure, and when it has not ended within `limit`.
bool check_handshake(std::chrono::milliseconds limit = HANDSHAKE_CHECK_TIMEOUT);

struct WatchContext {
  const StateHandle& state;
  const StopFlag& stop_flag;
  const RepaintHandle& ctx;
  HttpAgent& agent;
  const std::string& base_url;
  const std::string& token;
  const Timings& timings;
};

// Runs until the session ends, tears it down and writes Finished.
void watch_session(const WatchContext& watch);

}  // namespace karvelo
