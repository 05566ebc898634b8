#pragma once
// Runs a console program to its end without a window and captures what it printed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace karvelo {

struct [[nodiscard]] CommandResult {
  bool ok = false;     // started, ran to its end, exit code 0
  std::string output;  // stdout then stderr, decoded and trimmed; or the system's error text
};

// `program` is a bare name (found through the program search path) or a full path.
// Each element of `arguments` reaches the program as exactly one argument. Without `limit` it blocks
// with no time limit. With one, a program (or anything it started) still running or holding its
// pipes open after `limit` is ended together with everything it started (a process group here, a
// job object on Windows), its pipes are read no further, and the result is not ok, with the system's
// text for a time-out.
CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace karvelo
