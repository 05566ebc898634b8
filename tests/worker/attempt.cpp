/*
 * Records what each repaint would have drawn and reads the log back for the tests. StateRecorder
 * keeps a state copy and its request time at the same index of two lists, both behind one mutex
 * that its readers also take.
 */
#include "attempt.h"

#include <regex>

#include "session/files.h"

namespace karvelo::test {

void StateRecorder::request_repaint() {
  // Taken first, so that waiting for the snapshot does not count.
  const Instant now = Clock::now();
  RecordingRepaint::request_repaint();
  // When the caller holds the lock, the snapshot would never come; the failure is recorded already.
  if (lock_was_held()) return;
  SharedState copy = state_->snapshot();
  std::lock_guard guard(mutex_);
  states_.push_back(std::move(copy));
  times_.push_back(now);
}

std::optional<Instant> StateRecorder::requested_at(const std::function<bool(const SharedState&)>& pred) const {
  std::lock_guard guard(mutex_);
  for (std::size_t i = 0; i < states_.size(); ++i)
    if (pred(states_[i])) return times_[i];
  return std::nullopt;
}

std::vector<SharedState> StateRecorder::states() const {
  std::lock_guard guard(mutex_);
  return states_;
}

std::optional<SharedState> StateRecorder::at_connected(std::size_t nth) const {
  std::lock_guard guard(mutex_);
  bool before = false;
  for (const auto& s : states_) {
    const bool connected = std::holds_alternative<Connected>(s.phase);
    // Counts switches into Connected, not states: for Connected, Connected, CodeEntry, Connected,
    // nth 1 gives the fourth.
    if (connected && !before && nth-- == 0) return s;
    before = connected;
  }
  return std::nullopt;
}

bool Attempt::lock_is_free() const {
  for (int i = 0; i < 3000; ++i) {
    if (state->try_snapshot()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> log_entries() {
  const std::string text = read_file(log_path());
  std::vector<std::string> out;
  const std::regex stamp(R"((^|\n)\[\d+\] )");
  std::vector<std::size_t> starts, bodies;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp); it != std::sregex_iterator(); ++it) {
    // A later stamp's match begins with the line break before it, which is skipped.
    const auto pos = static_cast<std::size_t>(it->position()) + (it->str()[0] == '\n' ? 1 : 0);
    starts.push_back(pos);
    bodies.push_back(static_cast<std::size_t>(it->position() + it->length()));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Leaves out the entry's closing line break: the byte before the next stamp, or the text's
    // last byte.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size() - 1;
    out.push_back(text.substr(bodies[i], end - bodies[i]));
  }
  return out;
}

}  // namespace karvelo::test
