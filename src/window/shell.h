#pragma once
// The small window shell the program runs in: options, the loop, what a frame may ask of the window.
// One implementation per system (GLFW + OpenGL 3 here); the drawing itself is Dear ImGui's, shared.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/state.h"
#include "util/result.h"

namespace karvelo::window {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // 8-bit RGBA, rows from the top
};

struct WindowOptions {
  std::string title;
  float inner_width = 800;   // logical units, scaled by the monitor's content scale
  float inner_height = 600;
  bool resizable = true;
  std::optional<IconImage> icon;
};

// What one frame may ask of the window. Valid for the frame it is handed to.
class Frame {
 public:
  virtual ~Frame() = default;
  // The user (or the system) asked to close the window since the previous frame.
  virtual bool close_requested() const = 0;
  // Keeps the window open after a close request.
  virtual void cancel_close() = 0;
  // Closes the window at the end of this frame.
  virtual void close() = 0;
  // An Enter key press (main or keypad) is among this frame's key events.
  virtual bool enter_pressed() const = 0;
  // Another frame no later than `delay` from now.
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // A handle that asks for a frame at once, from any thread, for as long as anyone holds it.
  virtual RepaintHandle repaint_handle() = 0;
  // A short word about this frame for the frame log of test builds (ATRIVO_FRAME_LOG).
  virtual void note(std::string_view word) = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual void update(Frame& frame) = 0;
};

// What the creator may use before the first frame.
class CreationContext {
 public:
  virtual ~CreationContext() = default;
  virtual RepaintHandle repaint_handle() = 0;
};

using Creator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window and runs its loop on this thread until it closes. Frames are made only on input,
// on a repaint request (at once or after a delay) and when the window is first shown; with none of
// these the loop sleeps. A failure carries the toolkit's error.
Result<void> run_window(const std::string& app_name, const WindowOptions& options, Creator creator);

}  // namespace karvelo::window
