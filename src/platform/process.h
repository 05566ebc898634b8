#pragma once
// Runs a console program to its end without a window and captures what it printed.
#include <string>
#include <vector>

namespace karvelo {

struct [[nodiscard]] CommandResult {
  bool ok = false;     // started, ran to its end, exit code 0
  std::string output;  // stdout then stderr, decoded and trimmed; or the system's error text
};

// `program` is a bare name (found through the program search path) or a full path.
// Each element of `arguments` reaches the program as exactly one argument. Blocks with no time limit.
CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace karvelo
