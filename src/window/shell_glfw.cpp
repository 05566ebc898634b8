// The window shell on GLFW 3.3 and OpenGL 3 with Dear ImGui's backends for both. The only file that
// knows GLFW or OpenGL.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "window/shell.h"
#include "window/toolkit.h"

namespace karvelo::window {

namespace {

using Clock = std::chrono::steady_clock;

// GLFW reports an error on the thread that made the failing call; a repaint request may come from any.
std::mutex g_error_mutex;
std::string g_last_error;

void on_glfw_error(int code, const char* description) {
  std::lock_guard lock(g_error_mutex);
  g_last_error = std::to_string(code) + ": " + (description != nullptr ? description : "");
}

Failure failure(const std::string& what) {
  std::lock_guard lock(g_error_mutex);
  return Failure{g_last_error.empty() ? what : what + " (GLFW error " + g_last_error + ")"};
}

// The repaint request from any thread. After the window is gone it does nothing, so that a worker
// that outlives the loop can still call it.
class Waker : public Repaint {
 public:
  void request_repaint() override {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    pending_.store(true);
    glfwPostEmptyEvent();
  }
  bool take_pending() { return pending_.exchange(false); }
  void shut_down() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::mutex mutex_;
  bool alive_ = true;
  std::atomic<bool> pending_{false};
};

// A key release held back until a frame has seen the press.
struct HeldKey {
  int key, scancode, mods;
};

#ifdef KARVELO_TEST_HOOKS
// Test builds only: a line per frame with its note, into the file ATRIVO_FRAME_LOG names. The program
// itself never opens a file that a variable names: it runs with administrator rights.
class FrameLog {
 public:
  FrameLog() {
    if (const char* path = std::getenv("ATRIVO_FRAME_LOG"); path != nullptr && *path != '\0')
      file_ = std::fopen(path, "w");
  }
  ~FrameLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  void write(unsigned long long n, const std::string& note) {
    if (file_ == nullptr) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::fprintf(file_, "frame %llu %lld %s\n", n, static_cast<long long>(us), note.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};
#endif

class GlfwShell final : public Frame, public CreationContext {
 public:
  Result<void> run(const std::string& app_name, const WindowOptions& options, Creator& creator);

  // Frame
  bool close_requested() const override { return close_requested_; }
  void cancel_close() override { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  bool enter_pressed() const override { return enter_this_frame_; }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    const auto at = Clock::now() + delay;
    if (!next_wake_ || at < *next_wake_) next_wake_ = at;
  }
  RepaintHandle repaint_handle() override { return waker_; }
  void note(std::string_view word) override { note_.assign(word); }

 private:
  static GlfwShell& of(GLFWwindow* w) { return *static_cast<GlfwShell*>(glfwGetWindowUserPointer(w)); }
  void install_callbacks();
  void owe(int frames) { owed_ = std::max(owed_, frames); }
  void wait_for_work();
  void frame(App& app);

  GLFWwindow* window_ = nullptr;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::optional<Clock::time_point> next_wake_;
  // Frames still to make: one for a repaint; two after input, because Dear ImGui sees a press and
  // the release that came with it only one frame apart.
  int owed_ = 1;
  int enter_presses_ = 0;
  bool enter_this_frame_ = false;
  bool close_requested_ = false;
  std::array<bool, GLFW_KEY_LAST + 1> press_unseen_{};
  std::vector<HeldKey> held_;
  std::string note_;
#ifdef KARVELO_TEST_HOOKS
  unsigned long long frames_ = 0;
  FrameLog log_;
#endif
};

void GlfwShell::install_callbacks() {
  glfwSetWindowUserPointer(window_, this);
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    GlfwShell& s = of(w);
    s.owe(2);
    if (key >= 0 && key <= GLFW_KEY_LAST) {
      if (action == GLFW_PRESS) {
        s.press_unseen_[static_cast<std::size_t>(key)] = true;
        if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) ++s.enter_presses_;
      } else if (action == GLFW_RELEASE && s.press_unseen_[static_cast<std::size_t>(key)]) {
        // Dear ImGui 1.86 keeps only the key's state: a press released before any frame saw it
        // would be lost. The release waits for the end of the next frame.
        s.held_.push_back({key, scancode, mods});
        return;
      }
    }
    ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    of(w).owe(2);
    ImGui_ImplGlfw_CharCallback(w, c);
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
    of(w).owe(2);
    ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    of(w).owe(2);
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
  });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { of(w).owe(2); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    of(w).owe(2);
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    of(w).owe(2);
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  });
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { of(w).owe(1); });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).owe(1); });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).owe(1); });
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
}

void GlfwShell::wait_for_work() {
  for (;;) {
    if (waker_->take_pending()) owe(1);
    if (next_wake_ && Clock::now() >= *next_wake_) owe(1);
    if (owed_ > 0) return;
    if (next_wake_) {
      const double seconds = std::chrono::duration<double>(*next_wake_ - Clock::now()).count();
      glfwWaitEventsTimeout(std::max(seconds, 0.0005));
    } else {
      glfwWaitEvents();
    }
  }
}

void GlfwShell::frame(App& app) {
  glfwPollEvents();
  if (waker_->take_pending()) owe(1);
  owed_ = std::max(0, owed_ - 1);
  next_wake_.reset();  // each frame asks anew
  enter_this_frame_ = enter_presses_ > 0;
  enter_presses_ = 0;
  close_requested_ = glfwWindowShouldClose(window_) == GLFW_TRUE;
  press_unseen_.fill(false);
  note_.clear();

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update(*this);
  ImGui::Render();

  int width = 0, height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
#ifdef KARVELO_TEST_HOOKS
  log_.write(++frames_, note_);
#endif

  // The frame has seen the presses: their releases can follow now, in a frame of their own.
  if (!held_.empty()) {
    for (const HeldKey& k : held_) ImGui_ImplGlfw_KeyCallback(window_, k.key, k.scancode, GLFW_RELEASE, k.mods);
    held_.clear();
    owe(1);
  }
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
  window_ = glfwCreateWindow(static_cast<int>(std::lround(options.inner_width * scale)),
                             static_cast<int>(std::lround(options.inner_height * scale)), options.title.c_str(),
                             nullptr, nullptr);
  if (window_ == nullptr) {
    const Failure error = failure("the window could not be made");
    glfwTerminate();
    return error;
  }
  if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
    GLFWimage image{options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->rgba.data())};
    glfwSetWindowIcon(window_, 1, &image);
  }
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
      if (glfwWindowShouldClose(window_) == GLFW_TRUE) break;
    }
    app.reset();  // released with the loop, before the toolkit goes
    ImGui_ImplOpenGL3_Shutdown();
  }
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
