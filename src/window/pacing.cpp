/*
 * Decides when the loop wakes, from repaint requests made under a lock and from owed or timed
 * frames merged into one sleep time.
 */
#include "window/pacing.h"

namespace karvelo::window {

void Waker::request_repaint() {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  pending_.store(true);
  if (wake_) wake_();
}

void Waker::shut_down() {
  // Waits for a `wake_` call in progress, so none is running once this returns.
  std::lock_guard lock(mutex_);
  alive_ = false;
}

void FramePacer::request_after(std::chrono::milliseconds delay, Clock::time_point now) {
  const auto at = now + delay;
  if (!next_wake_ || at < *next_wake_) next_wake_ = at;
}

std::optional<FramePacer::Clock::duration> FramePacer::sleep_for(Clock::time_point now) {
  // Asking repeatedly does not pile up frames, because `owe` takes a maximum.
  if (next_wake_ && now >= *next_wake_) owe(1);
  if (owed_ > 0) return Clock::duration::zero();
  if (!next_wake_) return std::nullopt;
  return *next_wake_ - now;
}

void FramePacer::frame_started() {
  owed_ = std::max(0, owed_ - 1);
  next_wake_.reset();
}

}  // namespace karvelo::window
