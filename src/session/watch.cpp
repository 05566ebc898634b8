/*
 * Watches a connected session until it ends, then takes it down. One loop on the calling thread
 * wakes at every tick and tests the stop flag, the deadline, the handshake and the server in that
 * order. A poll may move the deadline in the shared state, where the next pass reads it. Whichever
 * cause ends the loop, the same teardown follows and its reason becomes the final message.
 */
#include "session/watch.h"

#include <limits>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "session/api.h"
#include "session/files.h"
#include "session/names.h"
#include "session/removal.h"
#include "session/wireguard.h"
#include "util/text.h"

namespace karvelo {
namespace {

// An optional "+" and then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // gives exactly the 64-bit maximum, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Runs the poll; true when the server ended the session.
bool poll_ends_session(const WatchContext& w) {
  const auto estado = poll_session(w.agent, w.base_url, w.token);
  if (!estado) return false;  // a failed poll changes nothing
  if (!estado->ativa) return true;
  // The remaining time counts from the arrival of the reply and replaces the old deadline, so it
  // can move either way.
  w.state->write_quietly({.deadline = saturating_deadline(Clock::now(), estado->restante_seg)});
  return false;
}

}  // namespace

bool handshake_is_recent(std::string_view output, std::chrono::system_clock::time_point wall_clock) {
  const auto pieces = split_unicode_whitespace(output);
  // The first piece is the peer's key, the second its handshake time in Unix seconds.
  if (pieces.size() < 2) return false;
  const auto handshake = parse_unsigned(pieces[1]);
  if (!handshake || *handshake == 0) return false;  // 0: no handshake yet
  const auto since_1970 = wall_clock.time_since_epoch();
  if (since_1970 < std::chrono::system_clock::duration::zero()) return false;
  const auto wall = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_1970).count());
  // A handshake in the future has age 0.
  const std::uint64_t age = wall > *handshake ? wall - *handshake : 0;
  // At wall 1000 a handshake at 821 has age 179 and counts; one at 820 has age 180 and does not.
  return age < HANDSHAKE_MAX_AGE;
}

bool check_handshake(std::chrono::milliseconds limit) {
  const auto wireguard = find_wireguard_exe();
  if (!wireguard) return false;
  // wg.exe is not looked for first: a missing one fails to start, which counts as no handshake.
  const auto result = run_command(path_text(wg_exe_path(*wireguard)),
                                  {"show", std::string(TUNNEL_NAME), "latest-handshakes"}, limit);
  if (!result.ok) return false;
  return handshake_is_recent(result.output, std::chrono::system_clock::now());
}

void watch_session(const WatchContext& w) {
  Instant next_poll = Clock::now() + w.timings.session_poll_interval;
  // Due at once, so the first pass checks the handshake, while the first poll waits a whole
  // interval.
  Instant next_check = Clock::now();
  std::string_view reason;

  for (;;) {
    std::this_thread::sleep_for(w.timings.worker_tick);
    if (w.stop_flag->load()) {
      reason = REASON_USER;
      break;
    }
    const Instant now = Clock::now();
    const auto deadline = w.state->deadline();
    if (deadline && now >= *deadline) {
      reason = REASON_TIME;
      break;
    }
    if (now >= next_check) {
      // Counted from the start of the pass: a check slower than the interval is due again next
      // pass, but missed ones never pile up.
      next_check = now + w.timings.handshake_check_interval;
      w.state->write({.handshake_recent = check_handshake(w.timings.handshake_check_timeout)}, *w.ctx);
    }
    if (now >= next_poll) {
      next_poll = now + w.timings.session_poll_interval;
      if (poll_ends_session(w)) {
        reason = REASON_SUPPORT;
        break;
      }
    }
  }

  set_phase(w.state, *w.ctx, Working{"Encerrando..."});
  // Local access goes first, so the request to the server cannot delay it.
  remove_tunnel();
  end_session(w.agent, w.base_url, w.token);
  write_log("fim: " + std::string(reason));
  set_phase(w.state, *w.ctx,
            Finished{std::string(reason) + "\nA conexão foi desfeita e o firewall voltou ao normal."});
}

}  // namespace karvelo
