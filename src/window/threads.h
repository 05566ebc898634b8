#pragma once
// Detached threads, and the program's end when the system cannot start one.
#include <functional>

#include "util/result.h"

namespace karvelo::window {

// Starts `body` on a detached thread; a failure carries the system's reason why it could not.
Result<void> spawn_detached(std::function<void()> body);

// The same; when the thread cannot be started, writes "failed to spawn thread: <reason>" to the
// standard error stream and ends the program with exit code 101.
void spawn_detached_or_exit(std::function<void()> body);

}  // namespace karvelo::window
