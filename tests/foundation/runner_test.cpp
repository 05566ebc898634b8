/*
 * Runs real child programs through run_command and checks the success flag and the collected text.
 * Most output cases go through emit, which hex-encodes the wanted bytes for the helper program at
 * KARVELO_EMIT; others use common system tools. The tests with a time limit let shell scripts
 * record their process ids in a temporary file, which pids_in reads back so that ends_soon can
 * confirm that those processes are gone.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "support/support.h"

namespace karvelo {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give a valid index: 0xE9 becomes "e9",
// where a signed char would index before the table.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Hex lets line breaks, invalid UTF-8 and empty texts travel as plain arguments. The helper
// handles its words in order, so stdout is written before stderr.
CommandResult emit(const std::string& out, const std::string& err, int code = 0) {
  return run_command(KARVELO_EMIT, {"out", hex(out), "err", hex(err), "exit", std::to_string(code)});
}

struct OutputCase {
  const char* name;
  std::string out, err;
  int code;
  bool ok;
  std::string expected;
};

TEST(RunCommand, CollectsAndTrimsOutput) {
  // The expected text is stdout followed by stderr, trimmed once as a whole: the space before
  // "linha dois" stays because it is inside the joined text. An exit status keeps 8 bits, hence
  // 1060 - 4 * 256 = 36 in the last case.
  const std::vector<OutputCase> cases = {
      {"nothing printed", "", "", 0, true, ""},
      {"stderr only", "", "falhou\n", 0, true, "falhou"},
      {"stdout then stderr, inner white space kept", "linha um\n", " linha dois\n", 0, true,
       "linha um\n linha dois"},
      {"white space only", " \t\r\n", "\n", 0, true, ""},
      {"unicode white space trimmed at the ends only", "\xC2\xA0" "a\xE3\x80\x80" "b\xE2\x80\xA8", "", 0, true,
       "a\xE3\x80\x80" "b"},
      {"invalid UTF-8 becomes U+FFFD", "caf\xE9 ok", "", 0, true, "caf\xEF\xBF\xBD ok"},
      {"exit code 3 keeps output", "saida", "erro", 3, false, "saidaerro"},
      {"exit code 1060 mod 256 is still failure", "", "FAILED 1060", 36, false, "FAILED 1060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = emit(c.out, c.err, c.code);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.output, c.expected);
  }
}

TEST(RunCommand, MissingProgramGivesTheSystemTextUntrimmed) {
  const auto r = run_command("/nonexistent/folder/tool.exe", {"x"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "No such file or directory (os error 2)");
  const auto bare = run_command("karvelo-no-such-tool", {"x"});
  EXPECT_FALSE(bare.ok);
  EXPECT_NE(bare.output.find("os error 2"), std::string::npos);
}

TEST(RunCommand, BareNamesAreFoundThroughThePath) {
  const auto r = run_command("true", {"ignored"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, LargeOutputOnBothPipesDoesNotStall) {
  // 8 MiB is 2048 rounds of 4096 bytes on each pipe, far more than a pipe buffers. A runner that
  // drained one pipe to its end before the other would leave the child blocked on the full one.
  // The size is a multiple of 4096 because the helper writes whole pieces, and its 'x' bytes are
  // not affected by trimming.
  const long total = 8L * 1024 * 1024;
  const auto r = run_command(KARVELO_EMIT, {"flood", std::to_string(total)});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output.size(), static_cast<std::size_t>(2 * total));
}

TEST(RunCommand, EveryArgumentArrivesAsExactlyOne) {
  const std::vector<std::string> args = {
      "name=Karvelo (temporario)", "", " ", "a\"b", "trailing\\", "C:\\Program Files\\x\\", "\\\"",
      "tab\there", "ação ✓", "line\nbreak", "*S-1-5-18:(OI)(CI)F", "$HOME", "`id`;|&"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  const auto r = run_command(KARVELO_EMIT, call);
  ASSERT_TRUE(r.ok);
  std::string expected;
  for (const auto& a : args) expected += hex(a) + "|\n";
  // The runner trims the final line break, so it is put back before comparing. The '|' ends each
  // argument visibly, which keeps an empty one countable as a line holding just "|".
  EXPECT_EQ(r.output + "\n", expected);
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  // cat copies its input; from the null device it ends at once.
  const auto r = run_command("cat", {"-"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "");
}

// Whether the process is gone (or only a zombie waiting for whoever adopted it).
bool ended(pid_t pid) {
  // An entry that reads back empty counts as gone. The program name stands in parentheses and may
  // itself hold ')' or spaces, so the search runs from the end: in "12 (a) b) Z 1" the state
  // letter is two characters after the last ')'.
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
  // Polls for up to about 2000 * 5 ms = 10 s, since a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 2000 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ended(pid);
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  const std::string text = test::read_file(file);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a final line break, find gives npos and min turns that into the end of the text. For
    // "12\n34\n" the ends are 2 and 5, giving 12 and 34; empty lines are skipped.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (end > pos) out.push_back(static_cast<pid_t>(std::stol(text.substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

TEST(RunCommandWithLimit, AProgramThatEndsInTimeIsRunAsWithout) {
  const auto r = run_command(KARVELO_EMIT, {"out", hex("saida\n"), "err", hex("erro"), "exit", "3"},
                             std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "saida\nerro");
  const auto fine = run_command("true", {"x"}, std::chrono::seconds(30));
  EXPECT_TRUE(fine.ok);
  const auto missing = run_command("/nonexistent/tool.exe", {"x"}, std::chrono::seconds(30));
  EXPECT_EQ(missing.output, "No such file or directory (os error 2)");
}

TEST(RunCommandWithLimit, OverTheLimitTheProgramAndEverythingItStartedAreEnded) {
  struct Case {
    const char* name;
    std::string script;  // writes the pids to end into $1, one a line
  };
  // exec keeps the shell's process id, so the $$ written beforehand names the sleeping program
  // itself; $! names the background child.
  const Case cases[] = {
      {"the program hangs", "echo $$ > \"$1\"; echo partial; exec sleep 600"},
      {"the program hangs with a child", "sleep 600 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait"},
      // The program is gone, but what it started keeps its pipes open.
      {"a child holds the pipes after the program ended", "sleep 600 & echo $! > \"$1\"; exit 0"},
      {"the program closed its pipes but runs on", "echo $$ > \"$1\"; exec sleep 600 >/dev/null 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto pids = dir / "pids";
    // With -c, the word after the script becomes $0 and the next one $1, so "sh" is a filler that
    // puts the pid file's path into $1.
    const auto r = run_command("/bin/sh", {"-c", c.script, "sh", pids.string()}, std::chrono::milliseconds(300));
    EXPECT_FALSE(r.ok);
    // The timeout text replaces whatever was collected: "partial" from the first script must not
    // appear.
    EXPECT_EQ(r.output, os_error_text(ETIMEDOUT));
    const auto started = pids_in(pids);
    ASSERT_FALSE(started.empty());
    for (const pid_t pid : started) {
      EXPECT_TRUE(ends_soon(pid)) << pid;
      // Cleans up when the expectation above has failed, so that no 600-second sleeper outlives
      // the test.
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace karvelo
