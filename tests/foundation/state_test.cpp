/*
 * Covers the shared session state: how its fields are written, when a repaint follows, and how
 * deadlines are computed. Each state test hands its state to a RecordingRepaint, which counts the
 * repaints and notes the phases seen and whether the lock was held at the time. Results are then
 * read through snapshot, a copy that later writes do not alter.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session/state.h"
#include "support/support.h"

namespace karvelo {
namespace {

using test::RecordingRepaint;

TEST(SetPhase, ReplacesThePhaseAndRepaintsAfterTheUnlock) {
  auto state = make_state({Working{"Verificando..."}, "", std::nullopt, false});
  RecordingRepaint repaint(state);
  set_phase(state, repaint, CodeEntry{});
  set_phase(state, repaint, CodeEntry{});  // the same phase again still repaints
  set_phase(state, repaint, CodeEntry{std::string("")});
  EXPECT_EQ(repaint.count(), 3);
  // A repaint that reads the state needs the lock itself, so calling it before the unlock could
  // deadlock.
  EXPECT_FALSE(repaint.lock_was_held());
  const auto phases = repaint.phases();
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[0], Phase(CodeEntry{}));
  EXPECT_EQ(phases[2], Phase(CodeEntry{std::string("")}));
  EXPECT_NE(phases[1], phases[2]);  // an empty error is not "no error"
}

TEST(SetPhase, TouchesNoOtherField) {
  const auto deadline = Clock::now();
  // The other three fields hold values unlike an empty state's, so that a set_phase which rebuilt
  // the whole state would be noticed.
  auto state = make_state({Connected{}, "PC-01", deadline, true});
  RecordingRepaint repaint(state);
  set_phase(state, repaint, Finished{"fim"});
  const auto s = state->snapshot();
  EXPECT_EQ(s.phase, Phase(Finished{"fim"}));
  EXPECT_EQ(s.computer_name, "PC-01");
  EXPECT_EQ(s.deadline, deadline);
  EXPECT_TRUE(s.handshake_recent);
}

TEST(SetPhase, ConcurrentWritersAndReadersStayConsistent) {
  auto state = make_state({Working{"Verificando..."}, "", std::nullopt, false});
  RecordingRepaint repaint(state);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) set_phase(state, repaint, Working{"passo " + std::to_string(i)});
  });
  for (int i = 0; i < 2000; ++i) {
    const auto s = state->snapshot();
    ASSERT_TRUE(std::holds_alternative<Working>(s.phase));
  }
  writer.join();
  // Counted after the join, when all 2000 writes are done: repaints are neither merged nor
  // dropped, even with a reader competing for the lock.
  EXPECT_EQ(repaint.count(), 2000);
  EXPECT_FALSE(repaint.lock_was_held());
}

TEST(StateWrite, StoresOnlyTheGivenFieldsAndRepaintsOnlyWhenAsked) {
  const auto first = Clock::now();
  const auto later = first + std::chrono::seconds(5);
  auto state = make_state({Connected{}, "PC-01", first, true});
  RecordingRepaint repaint(state);

  // Fields left out of the braces mean "keep", not "reset": the name and the flag must survive
  // this write.
  state->write_quietly({.deadline = later});
  auto s = state->snapshot();
  EXPECT_EQ(s.deadline, later);
  EXPECT_EQ(s.phase, Phase(Connected{}));
  EXPECT_EQ(s.computer_name, "PC-01");
  EXPECT_TRUE(s.handshake_recent);
  EXPECT_EQ(repaint.count(), 0);

  // An explicit false has to be stored and must stay distinct from a field not given, which would
  // leave the flag true.
  state->write({.handshake_recent = false}, repaint);
  EXPECT_EQ(repaint.count(), 1);
  EXPECT_FALSE(repaint.lock_was_held());
  s = state->snapshot();
  EXPECT_FALSE(s.handshake_recent);
  EXPECT_EQ(s.deadline, later);

  state->write({.phase = Connected{}, .computer_name = "PC-02", .deadline = first, .handshake_recent = false},
               repaint);
  s = state->snapshot();
  EXPECT_EQ(s.computer_name, "PC-02");
  EXPECT_EQ(s.deadline, first);
  EXPECT_EQ(state->deadline(), first);
  EXPECT_EQ(repaint.count(), 2);
}

TEST(Deadline, SaturatesAtTheLatestInstant) {
  const auto now = Clock::now();
  EXPECT_EQ(saturating_deadline(now, 0), now);
  EXPECT_EQ(saturating_deadline(now, 90), now + std::chrono::seconds(90));
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), Instant::max());
  // Unlike UINT64_MAX, 2^62 still fits a signed 64-bit count of seconds, so a check of the
  // argument's sign alone would miss it; the overflow comes when it is converted to finer clock
  // ticks.
  EXPECT_EQ(saturating_deadline(now, std::uint64_t{1} << 62), Instant::max());
  EXPECT_EQ(saturating_deadline(Instant::max(), 1), Instant::max());
  // The largest addition that still fits is not saturated.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  // The cast drops the fraction of a second, so room whole seconds still fit. Taking one off
  // leaves the result at least a second below the maximum, whatever the fraction was.
  EXPECT_LT(saturating_deadline(now, static_cast<std::uint64_t>(room) - 1), Instant::max());
}

}  // namespace
}  // namespace karvelo
