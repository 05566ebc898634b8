// The comparison for the window benchmark: a bare GLFW + OpenGL 3 window of the program's size that
// only clears the screen, in the usual loop (poll, clear, swap), with the same frame log. It keeps to
// the display's 60 frames a second by itself: Xvfb has no vertical sync to wait for, and a loop that
// ran unthrottled would not compare with a program that draws only when asked.
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
  if (glfwInit() != GLFW_TRUE) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(460, 360, "bare", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  std::FILE* log = nullptr;
  if (const char* path = std::getenv("ATRIVO_FRAME_LOG")) log = std::fopen(path, "w");
  unsigned long long n = 0;
  using Clock = std::chrono::steady_clock;
  constexpr auto FRAME = std::chrono::nanoseconds(1'000'000'000 / 60);
  auto next = Clock::now();
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    std::this_thread::sleep_until(next);
    next += FRAME;
    glfwPollEvents();
    glClearColor(0.94f, 0.94f, 0.94f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    if (log != nullptr) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      std::fprintf(log, "frame %llu %lld bare\n", ++n, static_cast<long long>(us));
      std::fflush(log);
    }
  }
  glfwTerminate();
  return 0;
}
