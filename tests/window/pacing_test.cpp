// When the shells make frames, and the key releases they hold back for Dear ImGui 1.86.
#include "window/pacing.h"

#include <gtest/gtest.h>

#include <thread>

namespace karvelo::window {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// Makes frames while the pacer says one is due at `now`; how many.
int frames_due(FramePacer& pacer, Clock::time_point now) {
  // The bound of ten makes a pacer that never stops asking fail with a wrong count instead of
  // hanging the test.
  int frames = 0;
  while (frames < 10) {
    // Nothing means sleep until an event, zero means a frame is due now, and a positive time means
    // a later frame. Only zero counts here.
    const auto sleep = pacer.sleep_for(now);
    if (!sleep || *sleep != Clock::duration::zero()) break;
    pacer.frame_started();
    ++frames;
  }
  return frames;
}

TEST(FramePacer, FramesOwedByEachKindOfEvent) {
  const Clock::time_point t0 = Clock::now();
  // The lambdas capture nothing, so each converts to a plain function pointer.
  struct Case {
    const char* what;
    void (*event)(FramePacer&);
    int frames;
  };
  const Case cases[] = {
      {"nothing", [](FramePacer&) {}, 0},
      {"input: the press and its release one frame apart", [](FramePacer& p) { p.input(); }, 2},
      {"repaint", [](FramePacer& p) { p.repaint(); }, 1},
      {"repaint after input owes no more than the input", [](FramePacer& p) { p.input(); p.repaint(); }, 2},
      {"input twice owes no more than once", [](FramePacer& p) { p.input(); p.input(); }, 2},
  };
  for (const Case& c : cases) {
    FramePacer pacer;
    // A new pacer owes one frame of its own. It is used up here so that the next count shows only
    // what the event added.
    EXPECT_EQ(frames_due(pacer, t0), 1) << "the first frame, when the window is shown";
    c.event(pacer);
    EXPECT_EQ(frames_due(pacer, t0), c.frames) << c.what;
    EXPECT_FALSE(pacer.sleep_for(t0)) << c.what << ": afterwards it sleeps until an event";
  }
}

TEST(FramePacer, TimedFrameComesDueAndIsAskedForAnewEachFrame) {
  const Clock::time_point t0 = Clock::now();
  FramePacer pacer;
  // Uses up the first frame, which would otherwise be due at once and hide the timed one.
  frames_due(pacer, t0);
  pacer.request_after(200ms, t0);
  pacer.request_after(500ms, t0);  // the earlier one wins
  ASSERT_TRUE(pacer.sleep_for(t0 + 50ms));
  // The frame is due at t0 + 200 ms, so at t0 + 50 ms there are 150 ms left.
  EXPECT_EQ(*pacer.sleep_for(t0 + 50ms), 150ms);
  EXPECT_EQ(frames_due(pacer, t0 + 199ms), 0);
  EXPECT_EQ(frames_due(pacer, t0 + 200ms), 1);
  // The 500 ms request is gone as well: making a frame drops what was asked before it.
  EXPECT_FALSE(pacer.sleep_for(t0 + 201ms)) << "the frame did not ask again";

  // The same two requests in the opposite order must give the same result.
  pacer.request_after(500ms, t0);
  pacer.request_after(200ms, t0);
  EXPECT_EQ(pacer.next_wake(), t0 + 200ms) << "a later request does not put off an earlier one";
}

TEST(Waker, WakesUntilShutDownFromAnyThread) {
  int wakes = 0;  // only ever touched under the waker's lock
  auto waker = std::make_shared<Waker>([&] { ++wakes; });
  EXPECT_FALSE(waker->take_pending());
  // The thread holds its own reference to the waker. join() orders its work before the checks
  // below, so the plain counter can be read at the end.
  std::thread([w = waker] { w->request_repaint(); }).join();
  EXPECT_TRUE(waker->take_pending());
  EXPECT_FALSE(waker->take_pending()) << "taken once";
  // From here a request neither calls the wake function nor leaves anything pending.
  waker->shut_down();
  std::thread([w = waker] { w->request_repaint(); }).join();
  EXPECT_FALSE(waker->take_pending());
  EXPECT_EQ(wakes, 1) << "no wake after the loop is gone";
}

TEST(HeldKeyReleases, ReleaseOfAnUnseenPressWaitsForTheNextFrame) {
  enum : int { A = 65, ENTER = 13 };
  struct Case {
    const char* what;
    bool frame_between;  // a frame started between the press and the release
    bool held;
  };
  const Case cases[] = {
      {"press and release before any frame", false, true},
      {"a frame saw the press", true, false},
  };
  for (const Case& c : cases) {
    HeldKeyReleases<int> keys;
    keys.pressed(A, false);
    if (c.frame_between) keys.frame_started();
    // The 1 stands for the release event itself; take_held() must give back the same value. True
    // means that it was kept, false that the caller passes it on now.
    EXPECT_EQ(keys.hold(A, 1), c.held) << c.what;
    keys.frame_started();
    // The frame just started is the one that sees the press, so the release may follow it.
    EXPECT_EQ(keys.take_held(), c.held ? std::vector<int>{1} : std::vector<int>{}) << c.what;
    EXPECT_TRUE(keys.take_held().empty()) << c.what << ": handed on once";
  }

  HeldKeyReleases<int> keys;
  EXPECT_FALSE(keys.hold(A, 1)) << "a release without a press is handed on";
  keys.pressed(ENTER, true);
  // Two presses before one frame still mark only that frame.
  keys.pressed(ENTER, true);
  EXPECT_FALSE(keys.enter_this_frame()) << "not before the frame starts";
  keys.frame_started();
  EXPECT_TRUE(keys.enter_this_frame());
  keys.frame_started();
  EXPECT_FALSE(keys.enter_this_frame()) << "only the frame after the press";
  keys.pressed(A, false);
  keys.frame_started();
  EXPECT_FALSE(keys.enter_this_frame()) << "another key is no Enter";
}

}  // namespace
}  // namespace karvelo::window
