// The Win32 + Direct3D 11 window shell with a small application of the test's own: the window's
// style, size, title and icon; the close request that the application cancels and later performs;
// repaint requests from another thread and after a delay, and the loop's sleep between them; this
// frame's Enter presses with the release held back; a move to a monitor of another scale; the atlas
// grown by a new character. Needs a display (Xvfb under Wine).
#include "platform/win32.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "window/shell.h"
#include "window/toolkit.h"

namespace karvelo::window {
namespace {

using namespace std::chrono_literals;

// What one frame saw.
struct Seen {
  bool close_requested = false;
  bool enter = false;
  bool enter_down = false;  // Dear ImGui's own state of the Enter key in this frame
  float scale = 0;
  float font_size = 0;
  float frame_padding_x = 0;
  float display_width = 0;
  bool has_zhe = false;       // the body font has a glyph for "Ж"
  bool tex_ready = false;     // the atlas has a texture and no pixels left on the CPU side
};

// What the frames saw, kept by the test beyond the application's end.
class Record {
 public:
  void add(const Seen& seen) {
    std::lock_guard lock(mutex_);
    frames_.push_back(seen);
  }
  std::vector<Seen> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> frames_;
};

// The application: records each frame and lets the test's script decide what the frame does.
class ScriptedApp final : public App {
 public:
  using Step = std::function<void(Frame&, const std::vector<Seen>&)>;
  ScriptedApp(Step step, std::shared_ptr<Record> record, bool grow = false)
      : step_(std::move(step)), record_(std::move(record)), grow_(grow) {}
  void update(Frame& frame) override {
    Seen seen;
    seen.close_requested = frame.close_requested();
    seen.enter = frame.enter_pressed();
    seen.enter_down = ImGui::GetIO().KeysDown[VK_RETURN];
    seen.scale = content_scale();
    seen.font_size = ImGui::GetFont()->FontSize;
    seen.frame_padding_x = ImGui::GetStyle().FramePadding.x;
    seen.display_width = ImGui::GetIO().DisplaySize.x;
    seen.has_zhe = ImGui::GetFont()->FindGlyphNoFallback(0x0416) != nullptr;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    seen.tex_ready = atlas->TexID != nullptr && atlas->TexPixelsAlpha8 == nullptr && atlas->TexPixelsRGBA32 == nullptr;
    ImGui::Begin("panel");
    ImGui::TextUnformatted("Conex\xC3\xA3o");
    if (grow_) displayable(ImGui::GetFont(), U"\u0416");  // a character the first glyphs lack
    ImGui::End();
    record_->add(seen);
    step_(frame, record_->frames());
  }

 private:
  Step step_;
  std::shared_ptr<Record> record_;
  bool grow_ = false;
};

WindowOptions options() {
  WindowOptions o;
  o.title = "Atrivo \xE2\x80\x94 teste";  // "—" shows the title is UTF-16 in the window
  o.inner_width = 460;
  o.inner_height = 360;
  o.resizable = false;
  o.icon = IconImage{2, 2, std::vector<unsigned char>(16, 0xFF)};
  return o;
}

HWND find_window() { return ::FindWindowW(L"AtrivoShellTest", nullptr); }

// Waits until `done` holds, up to a bound that only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs the window loop on this thread with the app; `driver` runs on another thread meanwhile.
Result<void> run_with(const std::shared_ptr<Record>& record, ScriptedApp::Step step,
                                    std::function<void()> driver, bool grow = false) {
  std::thread other(std::move(driver));
  auto result = run_window("AtrivoShellTest", options(), [&](CreationContext&) {
    return std::make_unique<ScriptedApp>(std::move(step), record, grow);
  });
  other.join();
  return result;
}

TEST(Win32Shell, WindowStyleSizeAndTitle) {
  LONG style = 0;
  RECT client{};
  std::wstring title(64, L'\0');
  HICON icon = nullptr;
  float scale = 0;
  auto app = std::make_shared<Record>();
  const auto ran = run_with(
      app,
      [&](Frame& frame, const std::vector<Seen>& seen) {
        HWND w = find_window();
        style = ::GetWindowLongW(w, GWL_STYLE);
        ::GetClientRect(w, &client);
        title.resize(static_cast<std::size_t>(::GetWindowTextW(w, title.data(), static_cast<int>(title.size()))));
        icon = reinterpret_cast<HICON>(::GetClassLongPtrW(w, GCLP_HICON));
        scale = seen.back().scale;
        frame.close();
      },
      [] {});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "no sizing border";
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0) << "no maximize box";
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_NE(style & WS_SYSMENU, 0) << "the close button";
  ASSERT_GT(scale, 0);
  EXPECT_EQ(client.right - client.left, std::lround(460 * scale));
  EXPECT_EQ(client.bottom - client.top, std::lround(360 * scale));
  EXPECT_EQ(title, L"Atrivo \x2014 teste");
  EXPECT_NE(icon, nullptr) << "the icon group of the executable's resources";
  EXPECT_EQ(find_window(), nullptr) << "the window is gone when the loop returns";
}

TEST(Win32Shell, CloseRequestIsCancelledThenPerformedAndRepaintsWakeTheLoop) {
  std::atomic<int> stage{0};
  auto app = std::make_shared<Record>();
  std::atomic<std::size_t> frames_when_idle{0};
  RepaintHandle handle;
  std::mutex handle_mutex;
  const auto ran = run_with(
      app,
      [&](Frame& frame, const std::vector<Seen>& seen) {
        if (seen.size() == 1) {
          std::lock_guard lock(handle_mutex);
          handle = frame.repaint_handle();
          stage = 1;  // the driver may post the close request now
        }
        if (seen.back().close_requested) {
          frame.cancel_close();
          stage = 2;
        }
        if (stage == 3) {  // woken from another thread: one more frame after a delay, then close
          stage = 4;
          frame.request_repaint_after(50ms);
        } else if (stage == 4) {
          frame.close();
        }
      },
      [&] {
        ASSERT_TRUE(eventually([&] { return stage == 1 && find_window() != nullptr; }));
        ::PostMessageW(find_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return stage == 2; }));
        // The loop sleeps: with nothing asked for, no frame comes.
        std::this_thread::sleep_for(100ms);
        frames_when_idle = app->frames().size();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(app->frames().size(), frames_when_idle.load()) << "frames without a cause";
        EXPECT_NE(find_window(), nullptr) << "the cancelled close left the window open";
        stage = 3;
        std::lock_guard lock(handle_mutex);
        handle->request_repaint();
      });
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto seen = app->frames();
  int close_frames = 0;
  for (const Seen& s : seen) close_frames += s.close_requested ? 1 : 0;
  EXPECT_EQ(close_frames, 1) << "the request shows in one frame only";
  EXPECT_EQ(stage.load(), 4);
  EXPECT_EQ(find_window(), nullptr);
  // A repaint after the window is gone does nothing (a worker may outlive the loop).
  handle->request_repaint();
}

TEST(Win32Shell, EnterPressReleasedBeforeAnyFrameStillReachesDearImGui) {
  auto app = std::make_shared<Record>();
  std::atomic<bool> sent{false};
  const auto ran = run_with(
      app,
      [&](Frame& frame, const std::vector<Seen>& seen) {
        if (!sent) return;
        // Done once the release has been handed on after the frame that saw the press.
        if (seen.size() >= 2 && seen[seen.size() - 2].enter && !seen.back().enter_down) frame.close();
      },
      [&] {
        ASSERT_TRUE(eventually([&] { return !app->frames().empty() && find_window() != nullptr; }));
        HWND w = find_window();
        // Press and release reach the queue together, before the next frame.
        sent = true;
        ::PostMessageW(w, WM_KEYDOWN, VK_RETURN, 0x001C0001);
        ::PostMessageW(w, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC01C0001u));
      });
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto seen = app->frames();
  int enter_frames = 0;
  for (const Seen& s : seen) {
    enter_frames += s.enter ? 1 : 0;
    if (s.enter) {
      EXPECT_TRUE(s.enter_down) << "Dear ImGui sees the key down in the frame of the press";
    }
  }
  EXPECT_EQ(enter_frames, 1);
  EXPECT_FALSE(seen.back().enter_down) << "and up afterwards";
}

TEST(Win32Shell, MoveToAMonitorOfAnotherScaleRebuildsFontsAndSizes) {
  auto app = std::make_shared<Record>();
  std::atomic<int> sent{0};
  RECT moved{100, 100, 100 + 700, 100 + 560};
  RECT window_at_150{};
  RECT client_at_150{};
  const auto ran = run_with(
      app,
      [&](Frame& frame, const std::vector<Seen>&) {
        if (sent == 1 && content_scale() == 1.5f) {
          ::GetWindowRect(find_window(), &window_at_150);
          ::GetClientRect(find_window(), &client_at_150);
          sent = 2;
        } else if (sent == 3 && content_scale() == 1.0f) {
          frame.close();
        }
      },
      [&] {
        ASSERT_TRUE(eventually([&] { return !app->frames().empty() && find_window() != nullptr; }));
        ASSERT_EQ(app->frames().back().scale, 1.0f) << "Wine's default of 96 DPI";
        sent = 1;
        ::SendMessageW(find_window(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&moved));
        ASSERT_TRUE(eventually([&] { return sent == 2; }));
        RECT back{100, 100, 100 + 470, 100 + 390};
        sent = 3;
        ::SendMessageW(find_window(), WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&back));
      });
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto seen = app->frames();
  const Seen& first = seen.front();
  const Seen* at_150 = nullptr;
  for (const Seen& s : seen)
    if (s.scale == 1.5f && at_150 == nullptr) at_150 = &s;
  ASSERT_NE(at_150, nullptr);
  EXPECT_EQ(at_150->font_size, std::round(BODY_SIZE * 1.5f)) << "the body font baked at the new scale";
  EXPECT_FLOAT_EQ(at_150->frame_padding_x, first.frame_padding_x * 1.5f);
  EXPECT_EQ(window_at_150.right - window_at_150.left, 700) << "the suggested rectangle";
  EXPECT_EQ(window_at_150.bottom - window_at_150.top, 560);
  EXPECT_EQ(at_150->display_width, static_cast<float>(client_at_150.right - client_at_150.left))
      << "Dear ImGui draws into the whole new client area";
  EXPECT_GT(at_150->display_width, first.display_width);
  EXPECT_EQ(seen.back().font_size, first.font_size) << "back at the first scale";
  EXPECT_FLOAT_EQ(seen.back().frame_padding_x, first.frame_padding_x) << "no drift from scaling twice";
}

// A text with a character that the first glyphs lack: the shell makes the next frame by itself, the
// atlas has the glyph by then, its texture is uploaded again and its pixels are freed.
TEST(Win32Shell, ANewCharacterGrowsTheAtlasByTheNextFrame) {
  auto app = std::make_shared<Record>();
  const auto ran = run_with(
      app,
      [&](Frame& frame, const std::vector<Seen>& seen) {
        if (seen.size() >= 2) frame.close();
      },
      [] {}, true);
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto seen = app->frames();
  ASSERT_EQ(seen.size(), 2u) << "the frame after the new character came without input";
  EXPECT_FALSE(seen[0].has_zhe);
  EXPECT_TRUE(seen[1].has_zhe);
  for (const Seen& s : seen) EXPECT_TRUE(s.tex_ready);
}

}  // namespace
}  // namespace karvelo::window
