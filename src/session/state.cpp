#include "session/state.h"

#include <limits>
#include <utility>

namespace karvelo {

StateHandle make_state(SharedState initial) {
  auto cell = std::make_shared<StateCell>();
  cell->value = std::move(initial);
  return cell;
}

SharedState snapshot(const StateHandle& state) {
  std::lock_guard lock(state->mutex);
  return state->value;
}

StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

void set_phase(const StateHandle& state, Repaint& ctx, Phase new_phase) {
  Phase old;
  {
    std::lock_guard lock(state->mutex);
    old = std::exchange(state->value.phase, std::move(new_phase));
  }
  // The old phase's text is freed outside the lock; the repaint comes strictly after the unlock.
  ctx.request_repaint();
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
