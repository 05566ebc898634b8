/*
 * Checks windows_command_line in two ways: against exact expected strings, and by a round trip in
 * which split_windows takes the built line apart again and must give back the program and the
 * arguments unchanged. The splitter is written independently of the code under test, so the round
 * trip depends on its following the runtime's rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace karvelo {
namespace {

// Splits a command line as the Microsoft C runtime does for argv (the program name ends at its
// closing quote; 2n backslashes + quote -> n backslashes and a quote toggle; 2n+1 -> n and a
// literal quote; "" inside a quoted run -> a literal quote).
std::vector<std::string> split_windows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Program name: quoted, no escapes.
  std::string program;
  // Backslashes are plain characters here, so a quoted program path needs no doubling.
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // A quote switches this state without ending the argument, so blanks inside quotes are kept
    // and a bare "" still yields an empty argument.
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Three backslashes and a quote give one backslash and a literal quote. Two give one
        // backslash and leave the quote for the next pass, where it acts as a delimiter.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // The run stays quoted after a doubled quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, KnownForms) {
  EXPECT_EQ(windows_command_line("netsh", {"advfirewall", "name=Karvelo (temporario)"}),
            "\"netsh\" advfirewall \"name=Karvelo (temporario)\"");
  EXPECT_EQ(windows_command_line("sc", {""}), "\"sc\" \"\"");
  EXPECT_EQ(windows_command_line("x", {"a\"b"}), "\"x\" a\\\"b");
  // The blank forces quotes, so the final backslash is doubled to keep it from escaping the
  // closing quote. The next case has no blank, gets no quotes and keeps its single backslash.
  EXPECT_EQ(windows_command_line("x", {"C:\\dir with blank\\"}), "\"x\" \"C:\\dir with blank\\\\\"");
  EXPECT_EQ(windows_command_line("x", {"C:\\plain\\"}), "\"x\" C:\\plain\\");
}

// Covers empty and blank arguments, backslashes before quotes and at the end, non-ASCII text and
// shell characters, all in one line, so a quoting error in one argument can also shift those after
// it.
TEST(WindowsCommandLine, HostileArgumentsSplitBackExactly) {
  const std::vector<std::string> hostile = {
      "",          " ",          "\t",           "\"",          "\"\"",         "\\",
      "\\\\",      "\\\"",       "a\\\\\"b",     "end\\",       "end\\\\",      "sp ace\\",
      "sp ace\\\\", "q\" \"q",   "C:\\Program Files\\WireGuard\\wireguard.exe", "name=Karvelo (temporario)",
      "*S-1-5-32-544:(OI)(CI)F", "ação",         "a\tb",        "\\\\server\\share\\",
      "\"leading",  "trailing\"", "mid\\\"dle",  "%PATH%",      "^&|<>",        "x \\\" y"};
  const std::string program = "C:\\Program Files\\WireGuard\\wg.exe";
  const auto split = split_windows(windows_command_line(program, hostile));
  // Stops the test on a wrong count, since the loop below indexes `split` by the size of
  // `hostile`.
  ASSERT_EQ(split.size(), hostile.size() + 1);
  EXPECT_EQ(split[0], program);
  for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(split[i + 1], hostile[i]) << "argument " << i;
}

}  // namespace
}  // namespace karvelo
