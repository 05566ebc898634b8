#include "platform/command_line.h"

namespace karvelo {
namespace {

void append_argument(std::string& line, const std::string& arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (quote) line.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Backslashes before the closing quote would escape it.
  line.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) line.push_back('"');
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const auto& arg : arguments) {
    line.push_back(' ');
    append_argument(line, arg);
  }
  return line;
}

}  // namespace karvelo
