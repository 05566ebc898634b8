#pragma once
// Runs connection attempts the way the window does (a detached-style worker thread) and waits on
// the shared state with bounded polling.
#include <chrono>
#include <functional>
#include <memory>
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
  t.tunnel_start_timeout = std::chrono::milliseconds(300);
  t.service_poll_interval = std::chrono::milliseconds(20);
  t.api_timeout = std::chrono::seconds(5);
  t.download_timeout = std::chrono::seconds(20);
  return t;
}

class Attempt {
 public:
  explicit Attempt(Timings timings = fast_timings())
      : state(make_state({CodeEntry{}, "", std::nullopt, false})),
        stop(make_stop_flag()),
        repaint(std::make_shared<RecordingRepaint>(state)),
        timings_(timings) {}
  ~Attempt() {
    if (thread_.joinable()) thread_.join();
  }

  void start(const std::string& code = "123456") {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(worker_entry, WorkerArgs{code, state, stop, repaint, timings_});
  }
  // Waits until the worker has ended (it writes its final phase as its last visible step).
  void join() { thread_.join(); }

  // Bounded wait for a condition on the shared state; false when it never held.
  bool wait_until(const std::function<bool(const SharedState&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred(snapshot(state))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool wait_connected() const {
    return wait_until([](const SharedState& s) { return std::holds_alternative<Connected>(s.phase); });
  }

  Phase final_phase() const { return snapshot(state).phase; }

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
  std::shared_ptr<RecordingRepaint> repaint;

 private:
  Timings timings_;
  std::thread thread_;
};

// The log's entries without their stamps (an entry may span lines).
std::vector<std::string> log_entries();

}  // namespace karvelo::test
