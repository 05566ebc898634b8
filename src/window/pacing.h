#pragma once
// When to make a frame, the same under every shell: frames only on input, on a repaint request (at
// once, from any thread, or after a delay) and when the window is first shown; the loop sleeps in
// the system's wait otherwise. And the key releases Dear ImGui 1.86 would miss.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "session/state.h"

namespace karvelo::window {

// The repaint request from any thread: marks a frame as pending and wakes the loop's wait. After
// shut_down it does nothing, so that a worker that outlives the loop can still call it.
class Waker final : public Repaint {
 public:
  // `wake` ends the loop's wait; it is called with the waker's lock held, never after shut_down.
  explicit Waker(std::function<void()> wake) : wake_(std::move(wake)) {}
  void request_repaint() override;
  bool take_pending() { return pending_.exchange(false); }
  void shut_down();

 private:
  std::mutex mutex_;
  bool alive_ = true;
  std::atomic<bool> pending_{false};
  std::function<void()> wake_;
};

// The frames owed and the next timed frame. Window thread only.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Input of any kind: two frames, because Dear ImGui sees a press and the release that came with
  // it only one frame apart.
  void input() { owe(2); }
  // A repaint, an exposed or resized window, a close request: one frame.
  void repaint() { owe(1); }
  // Another frame no later than `delay` after `now`; the earliest request of a frame wins.
  void request_after(std::chrono::milliseconds delay, Clock::time_point now = Clock::now());
  // How long the loop may sleep before the next frame: zero when one is due now, nothing when only
  // an event can bring one. A timed frame that has come due becomes owed.
  std::optional<Clock::duration> sleep_for(Clock::time_point now = Clock::now());
  // At the start of each frame: one owed frame is paid, and each frame asks for its timed frame anew.
  void frame_started();

  int owed() const { return owed_; }
  std::optional<Clock::time_point> next_wake() const { return next_wake_; }

 private:
  void owe(int frames) { owed_ = std::max(owed_, frames); }
  int owed_ = 1;  // the first frame, when the window is shown
  std::optional<Clock::time_point> next_wake_;
};

// Dear ImGui 1.86 keeps only each key's state, not its events: a press released before any frame
// saw it would be lost. The shell holds such a release back until the end of the next frame, and
// hands it on then. `Release` is whatever the shell needs to replay it. Window thread only.
template <class Release>
class HeldKeyReleases {
 public:
  // A key went down (not a repeat); `enter` tells whether it is one of the Enter keys.
  void pressed(int key, bool enter) {
    unseen_.insert(key);
    if (enter) ++enter_presses_;
  }
  // A key went up: true when the release is held back (the shell does not hand it on now).
  bool hold(int key, Release release) {
    if (unseen_.count(key) == 0) return false;
    held_.push_back(std::move(release));
    return true;
  }
  // At the start of a frame, before it reads any input: the presses so far are this frame's.
  void frame_started() {
    enter_this_frame_ = enter_presses_ > 0;
    enter_presses_ = 0;
    unseen_.clear();
  }
  // An Enter press is among this frame's key events.
  bool enter_this_frame() const { return enter_this_frame_; }
  // After the frame: the releases it held back, to be handed on now (they then need a frame).
  std::vector<Release> take_held() { return std::exchange(held_, {}); }

 private:
  std::unordered_set<int> unseen_;
  std::vector<Release> held_;
  int enter_presses_ = 0;
  bool enter_this_frame_ = false;
};

}  // namespace karvelo::window
