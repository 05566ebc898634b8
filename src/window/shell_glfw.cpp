// The window shell on GLFW 3.3 and OpenGL 3 with Dear ImGui's backends for both. The only file that
// knows GLFW or OpenGL.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "window/frame_log.h"
#include "window/pacing.h"
#include "window/shell.h"
#include "window/toolkit.h"

namespace karvelo::window {

namespace {

using Clock = std::chrono::steady_clock;

// GLFW reports an error on the thread that made the failing call; a repaint request may come from any.
std::mutex g_error_mutex;
// Holds only the newest report, as "code: text". The callback writes it and failure() reads it,
// both under the mutex above.
std::string g_last_error;

// GLFW owns the description and may free it after the callback returns, so the text is copied
// here.
void on_glfw_error(int code, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = std::to_string(code) + ": " + (description != nullptr ? description : "");
}

// Appends GLFW's own report when one has come in: "the window could not be made" becomes "the
// window could not be made (GLFW error 65542: ...)". With no report the text stays as given.
Failure failure(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  return Failure{g_last_error.empty() ? what : what + " (GLFW error " + g_last_error + ")"};
}

// A key release held back until a frame has seen the press.
struct HeldKey {
  int key, scancode, mods;
};

class GlfwShell final : public Frame, public CreationContext {
 public:
  Result<void> run(const std::string& app_name, const WindowOptions& options, Creator& creator);

  // Frame
  bool close_requested() const override { return close_requested_; }
  // The close flag lives in GLFW, and run() tests it after each frame, so an App that calls this
  // in its update keeps the window open. close_requested() still answers true until the next frame
  // takes a new snapshot.
  void cancel_close() override { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  bool enter_pressed() const override { return keys_.enter_this_frame(); }
  void request_repaint_after(std::chrono::milliseconds delay) override { pacer_.request_after(delay); }
  RepaintHandle repaint_handle() override { return waker_; }
  void note(std::string_view word) override { note_.assign(word); }

 private:
  // Valid only once install_callbacks() has stored the pointer, which it does before it registers
  // a callback that needs it.
  static GlfwShell& of(GLFWwindow* w) { return *static_cast<GlfwShell*>(glfwGetWindowUserPointer(w)); }
  void install_callbacks();
  void wait_for_work();
  void frame(App& app);

  GLFWwindow* window_ = nullptr;
  // glfwPostEmptyEvent may be called from any thread and ends a wait in glfwWaitEvents. The lambda
  // captures nothing of the shell, so a handle that outlives the shell holds no dangling pointer
  // to it.
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>([] { glfwPostEmptyEvent(); });
  FramePacer pacer_;
  HeldKeyReleases<HeldKey> keys_;
  bool close_requested_ = false;
  std::string note_;
  bool device_objects_ = false;
#ifdef KARVELO_TEST_HOOKS
  FrameLog log_;
#endif
};

// The ImGui backend is initialised without callbacks of its own, so what it should hear of must be
// forwarded from here. Input is reported to the pacer first; window changes only ask for a
// repaint.
void GlfwShell::install_callbacks() {
  glfwSetWindowUserPointer(window_, this);
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    GlfwShell& s = of(w);
    s.pacer_.input();
    // GLFW_REPEAT matches neither branch and goes straight on to ImGui, so a key held down counts
    // as one press.
    if (action == GLFW_PRESS) {
      s.keys_.pressed(key, key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER);
    } else if (action == GLFW_RELEASE && s.keys_.hold(key, {key, scancode, mods})) {
      return;  // handed on after the next frame
    }
    ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    of(w).pacer_.input();
    ImGui_ImplGlfw_CharCallback(w, c);
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
    of(w).pacer_.input();
    ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    of(w).pacer_.input();
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
  });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { of(w).pacer_.input(); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    of(w).pacer_.input();
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    of(w).pacer_.input();
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  });
  // GLFW has already set the close flag when this runs. The repaint brings the frame in which the
  // App can accept or cancel it.
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { of(w).pacer_.repaint(); });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).pacer_.repaint(); });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).pacer_.repaint(); });
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
}

// Returns when a frame is due. An empty sleep means nothing is scheduled, so the wait is
// open-ended; zero means draw now. It loops because an event may wake it without making a frame
// due. A wake posted after take_pending() leaves an event in the queue, so the wait that follows
// ends at once.
void GlfwShell::wait_for_work() {
  for (;;) {
    if (waker_->take_pending()) pacer_.repaint();
    const auto sleep = pacer_.sleep_for();
    if (sleep && *sleep == Clock::duration::zero()) return;
    if (sleep) {
      // The wait is at least half a millisecond: 16 ms is passed as 0.016, but a rest of 0.1 ms
      // becomes 0.0005, which keeps the loop from spinning on tiny remainders.
      glfwWaitEventsTimeout(std::max(std::chrono::duration<double>(*sleep).count(), 0.0005));
    } else {
      glfwWaitEvents();
    }
  }
}

void GlfwShell::frame(App& app) {
  // When a frame is already due, wait_for_work() returns without handling events, so they are
  // collected here, before the frame's key and close state is taken.
  glfwPollEvents();
  if (waker_->take_pending()) pacer_.repaint();
  pacer_.frame_started();
  keys_.frame_started();
  close_requested_ = glfwWindowShouldClose(window_) == GLFW_TRUE;
  note_.clear();

  // The renderer's font texture, made anew with the atlas.
  prepare_fonts([this] {
    // The first time with the shaders and buffers; later the texture alone.
    if (!device_objects_) {
      // If creation fails the flag stays false, and the next call tries the full creation again.
      device_objects_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
    } else {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
  });
  // Both backends go before ImGui::NewFrame(), which needs the display size and frame time they
  // supply.
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update(*this);
  ImGui::Render();

  int width = 0, height = 0;
  // The viewport is in pixels, which can differ from the window's size in screen coordinates on a
  // scaled display.
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  if (fonts_pending()) pacer_.repaint();  // the characters this frame brought, drawn in the next
#ifdef KARVELO_TEST_HOOKS
  log_.write(note_);
#endif

  // The frame has seen the presses: their releases can follow now, in a frame of their own.
  const auto held = keys_.take_held();
  // Calls the backend directly, not the shell's own key callback, so a release is not held a
  // second time. If Enter goes down and up within one poll, this frame shows it down and the next
  // shows it up.
  for (const HeldKey& k : held) ImGui_ImplGlfw_KeyCallback(window_, k.key, k.scancode, GLFW_RELEASE, k.mods);
  if (!held.empty()) pacer_.repaint();
}

Result<void> GlfwShell::run(const std::string& app_name, const WindowOptions& options, Creator& creator) {
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE) return failure("the window system could not be started");

  float scale = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    float x = 1.0f, y = 1.0f;
    glfwGetMonitorContentScale(monitor, &x, &y);
    if (x > 0) scale = x;
  }

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
  // The options give unscaled sizes: a width of 800 at scale 1.5 asks for 1200. Without a primary
  // monitor the scale stays 1.
  window_ = glfwCreateWindow(static_cast<int>(std::lround(options.inner_width * scale)),
                             static_cast<int>(std::lround(options.inner_height * scale)), options.title.c_str(),
                             nullptr, nullptr);
  if (window_ == nullptr) {
    // The message is built before glfwTerminate(), so an error raised while shutting down cannot
    // replace the cause.
    const Failure error = failure("the window could not be made");
    glfwTerminate();
    return error;
  }
  if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
    // GLFW copies the pixels before returning and does not write to them; the cast is there only
    // because GLFWimage has a non-const pointer.
    GLFWimage image{options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->rgba.data())};
    glfwSetWindowIcon(window_, 1, &image);
  }
  // The swap interval and the renderer's set-up below both act on the current context, so this
  // comes first.
  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  setup_imgui(scale);
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  install_callbacks();
  Result<void> ran;
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ran = failure("the OpenGL renderer could not be made");
  } else {
    std::unique_ptr<App> app = creator(*this);
    while (true) {
      wait_for_work();
      frame(*app);
      // Tested after the frame, so the App has had an update in which to cancel the request.
      if (glfwWindowShouldClose(window_) == GLFW_TRUE) break;
    }
    app.reset();  // released with the loop, before the toolkit goes
    ImGui_ImplOpenGL3_Shutdown();
  }
  // Handles may still be held elsewhere, so waking is shut off before GLFW is terminated.
  waker_->shut_down();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window_);
  glfwTerminate();
  return ran;
}

}  // namespace

Result<void> run_window(const std::string& app_name, const WindowOptions& options, Creator creator) {
  GlfwShell shell;
  return shell.run(app_name, options, creator);
}

}  // namespace karvelo::window
