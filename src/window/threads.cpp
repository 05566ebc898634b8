#include "window/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace karvelo::window {

std::optional<std::string> spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

void spawn_detached_or_exit(std::function<void()> body) {
  if (const auto reason = spawn_detached(std::move(body))) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", reason->c_str());
    std::fflush(stderr);
    // Nothing has been changed on the computer yet; no destructor of the window may run now.
    std::_Exit(101);
  }
}

}  // namespace karvelo::window
