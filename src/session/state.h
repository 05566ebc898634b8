#pragma once
// The one piece of state that the window, the start-up cleanup and the workers share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace karvelo {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct CodeEntry {
  std::optional<std::string> error;  // an empty error differs from none
  bool operator==(const CodeEntry&) const = default;
};
struct Working {
  std::string status;
  bool operator==(const Working&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Finished {
  std::string message;
  bool operator==(const Finished&) const = default;
};

using Phase = std::variant<CodeEntry, Working, Connected, Finished>;

struct SharedState {
  Phase phase;
  std::string computer_name;
  std::optional<Instant> deadline;
  bool handshake_recent = false;
};

// Some fields to write together; an absent member is left as it is.
struct StateWrite {
  std::optional<Phase> phase = std::nullopt;
  std::optional<std::string> computer_name = std::nullopt;
  std::optional<Instant> deadline = std::nullopt;
  std::optional<bool> handshake_recent = std::nullopt;
};

class Repaint;

// The record and the mutex that guards it, in one reference-counted cell. The lock is taken only
// inside these operations, for copies and stores that cannot fail; none of them runs a caller's
// code under it, and every repaint request comes after the unlock.
class StateCell {
 public:
  explicit StateCell(SharedState initial) : value_(std::move(initial)) {}
  StateCell(const StateCell&) = delete;
  StateCell& operator=(const StateCell&) = delete;

  // A copy of the four fields, taken under the lock.
  [[nodiscard]] SharedState snapshot() const;
  // The same copy when the lock is free at this moment; absent when another thread holds it.
  [[nodiscard]] std::optional<SharedState> try_snapshot() const;
  [[nodiscard]] std::optional<Instant> deadline() const;

  // Writes the given fields under one lock, then, with the lock released, asks for a repaint.
  void write(StateWrite change, Repaint& ctx);
  // The same write with no repaint request, where none is wanted.
  void write_quietly(StateWrite change);

 private:
  void store(StateWrite& change);

  mutable std::mutex mutex_;
  SharedState value_;
};
using StateHandle = std::shared_ptr<StateCell>;

StateHandle make_state(SharedState initial);

// The stop request, in a reference-counted cell of its own.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
StopFlag make_stop_flag();

// The window's repaint request; safe from any thread, never called with the state's lock held.
class Repaint {
 public:
  virtual ~Repaint() = default;
  virtual void request_repaint() = 0;
};
using RepaintHandle = std::shared_ptr<Repaint>;

// Replaces the phase under the lock, then, with the lock released, asks for a repaint.
void set_phase(const StateHandle& state, Repaint& ctx, Phase new_phase);

// now + seconds, saturating at the latest instant the clock can hold.
Instant saturating_deadline(Instant now, std::uint64_t seconds);

}  // namespace karvelo
