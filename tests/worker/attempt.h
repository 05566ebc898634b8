#pragma once
// Runs connection attempts the way the window does (a detached-style worker thread) and waits on
// the shared state with bounded polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/state.h"
#include "session/timings.h"
#include "session/worker.h"
#include "support/support.h"

namespace karvelo::test {

// Short waits so that whole sessions take well under a second.
inline Timings fast_timings() {
  Timings t;
  t.worker_tick = std::chrono::milliseconds(10);
  t.handshake_check_interval = std::chrono::milliseconds(40);
  t.session_poll_interval = std::chrono::milliseconds(60);
#ifdef _WIN32
  // Under Wine every tool run starts a Windows process of its own, which takes far longer.
  t.tunnel_start_timeout = std::chrono::milliseconds(5000);
#else
  t.tunnel_start_timeout = std::chrono::milliseconds(300);
#endif
  t.service_poll_interval = std::chrono::milliseconds(20);
  t.api_timeout = std::chrono::seconds(5);
  t.download_timeout = std::chrono::seconds(20);
  return t;
}

// Besides what RecordingRepaint checks and records, a copy of the whole state at every repaint, so
// that a test sees what the window would have drawn (the computer name and deadline at Connected).
class StateRecorder : public RecordingRepaint {
 public:
  explicit StateRecorder(StateHandle state) : RecordingRepaint(state), state_(std::move(state)) {}
  void request_repaint() override;
  std::vector<SharedState> states() const;
  // The state at the repaint that first showed Connected after the `nth` earlier ones (0: the first).
  std::optional<SharedState> at_connected(std::size_t nth = 0) const;
  // When the first repaint whose state matches was requested (for the benchmark).
  std::optional<Instant> requested_at(const std::function<bool(const SharedState&)>& pred) const;

 private:
  StateHandle state_;
  mutable std::mutex mutex_;
  std::vector<SharedState> states_;
  std::vector<Instant> times_;
};

class Attempt {
 public:
  explicit Attempt(Timings timings = fast_timings())
      : state(make_state({CodeEntry{}, "", std::nullopt, false})),
        stop(make_stop_flag()),
        repaint(std::make_shared<StateRecorder>(state)),
        timings_(timings) {}
  ~Attempt() {
    // A test that stopped early must not wait forever on a session nobody ends.
    if (thread_.joinable()) {
      stop->store(true);
      thread_.join();
    }
  }

  void start(const std::string& code = "123456") {
    if (thread_.joinable()) thread_.join();
    done_ = false;
    thread_ = std::thread([this, args = WorkerArgs{code, state, stop, repaint, timings_}]() mutable {
      worker_entry(std::move(args));
      done_ = true;
    });
  }
  // Waits until the worker has ended (it writes its final phase as its last visible step). One that
  // does not end in time fails the test and is then asked to stop, so that the test cannot hang.
  void join(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!done_) {
      ADD_FAILURE() << "the attempt did not end; stopping it";
      stop->store(true);
    }
    thread_.join();
  }

  // Bounded wait for a condition on the shared state; false when it never held.
  bool wait_until(const std::function<bool(const SharedState&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred(state->snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Until the state is Connected and the repaint that followed the switch has been recorded.
  bool wait_connected() const {
    return wait_until([this](const SharedState& s) {
      return std::holds_alternative<Connected>(s.phase) && repaint->at_connected().has_value();
    });
  }

  Phase final_phase() const { return state->snapshot().phase; }

  // Whether another thread can take the state's lock now (the window's snapshot may hold it for a
  // moment; a lock that stays taken for seconds is held across something slow).
  bool lock_is_free() const;

  // The phases the repaint handle saw, consecutive repeats folded.
  std::vector<std::string> phase_trail() const {
    std::vector<std::string> out;
    for (const auto& p : repaint->phases()) {
      const auto d = describe(p);
      if (out.empty() || out.back() != d) out.push_back(d);
    }
    return out;
  }

  StateHandle state;
  StopFlag stop;
  std::shared_ptr<StateRecorder> repaint;

 private:
  Timings timings_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The log's entries without their stamps (an entry may span lines).
std::vector<std::string> log_entries();

}  // namespace karvelo::test
