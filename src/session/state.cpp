#include "session/state.h"

#include <limits>
#include <utility>

namespace karvelo {

StateHandle make_state(SharedState initial) { return std::make_shared<StateCell>(std::move(initial)); }

SharedState StateCell::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::optional<SharedState> StateCell::try_snapshot() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return value_;
}

std::optional<Instant> StateCell::deadline() const {
  std::lock_guard lock(mutex_);
  return value_.deadline;
}

void StateCell::store(StateWrite& change) {
  // Swaps, not copies: the old texts leave with `change`, which the caller frees after the unlock.
  if (change.phase) std::swap(value_.phase, *change.phase);
  if (change.computer_name) value_.computer_name.swap(*change.computer_name);
  if (change.deadline) value_.deadline = *change.deadline;
  if (change.handshake_recent) value_.handshake_recent = *change.handshake_recent;
}

void StateCell::write(StateWrite change, Repaint& ctx) {
  {
    std::lock_guard lock(mutex_);
    store(change);
  }
  // The repaint comes strictly after the unlock.
  ctx.request_repaint();
}

void StateCell::write_quietly(StateWrite change) {
  std::lock_guard lock(mutex_);
  store(change);
}

StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

void set_phase(const StateHandle& state, Repaint& ctx, Phase new_phase) {
  state->write({.phase = std::move(new_phase)}, ctx);
}

Instant saturating_deadline(Instant now, std::uint64_t seconds) {
  using Rep = Clock::duration::rep;
  constexpr Rep per_second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  constexpr Rep latest = Instant::max().time_since_epoch().count();
  // Both tests subtract only from the largest value, so nothing overflows, whatever the clock's epoch.
  if (seconds > static_cast<std::uint64_t>(latest / per_second)) return Instant::max();
  const Rep add = static_cast<Rep>(seconds) * per_second;
  if (now.time_since_epoch().count() > latest - add) return Instant::max();
  return now + Clock::duration(add);
}

}  // namespace karvelo
