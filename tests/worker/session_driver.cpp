// One whole session in a process of its own, for the tests that kill the program at some point of
// it: the connection, one handshake check, then the user's stop and the teardown. Everything else
// (the simulated host, the support server's address) comes from the environment it inherits.
// Exits 0 once the session has reached Finished.
#include <memory>
#include <variant>

#include "session/state.h"
#include "session/timings.h"
#include "session/worker.h"

namespace {

using namespace karvelo;

// Asks for the stop at the first repaint after the switch to Connected (the one that follows the
// first handshake check), so that every session runs the same steps.
class StopAfterFirstCheck : public Repaint {
 public:
  StopAfterFirstCheck(StateHandle state, StopFlag stop) : state_(std::move(state)), stop_(std::move(stop)) {}
  void request_repaint() override {
    const bool connected = std::holds_alternative<Connected>(state_->snapshot().phase);
    if (connected && seen_connected_) stop_->store(true);
    seen_connected_ = seen_connected_ || connected;
  }

 private:
  StateHandle state_;
  StopFlag stop_;
  bool seen_connected_ = false;
};

}  // namespace

int main() {
  auto state = make_state({CodeEntry{}, "", std::nullopt, false});
  auto stop = make_stop_flag();
  Timings t;
  t.worker_tick = std::chrono::milliseconds(5);
  t.handshake_check_interval = std::chrono::hours(1);
  t.session_poll_interval = std::chrono::hours(1);
  t.tunnel_start_timeout = std::chrono::seconds(10);
  t.service_poll_interval = std::chrono::milliseconds(5);
  t.api_timeout = std::chrono::seconds(10);
  t.download_timeout = std::chrono::seconds(20);
  t.handshake_check_timeout = std::chrono::seconds(10);
  connect_worker("123456", state, stop, std::make_shared<StopAfterFirstCheck>(state, stop), t);
  return std::holds_alternative<Finished>(state->snapshot().phase) ? 0 : 1;
}
