#pragma once
// The Windows command-line convention: how a program and its arguments become one line that
// the C runtime (and CommandLineToArgvW) splits back into exactly the same arguments.
#include <string>
#include <string_view>
#include <vector>

namespace karvelo {

// The program in double quotes, then each argument after one blank, quoted when it is empty or
// holds a blank or a tab; backslashes before a quote (or the closing quote) doubled, inner quotes escaped.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace karvelo
