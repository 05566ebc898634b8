#include "window/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace karvelo::window {

Result<void> spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Failure{e.what()};
  }
}

void spawn_detached_or_exit(std::function<void()> body) {
  if (const auto spawned = spawn_detached(std::move(body)); !spawned) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", spawned.error().c_str());
    std::fflush(stderr);
    // Nothing has been changed on the computer yet; no destructor of the window may run now.
    std::_Exit(101);
  }
}

}  // namespace karvelo::window
