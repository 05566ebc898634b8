// The console-tool runner on Windows: arguments as Windows splits them, both pipes, exit codes,
// the program search, standard input and the handles a child receives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "win_support.h"

namespace karvelo::wintest {
namespace {

namespace fs = std::filesystem;

std::string child() { return path_text(child_exe()); }

// UTF-8 to UTF-16 by the system, independently of the code under test.
std::wstring system_wide(const std::string& utf8) {
  // The first call only measures: "\xF0\x9F\x98\x80" is 4 bytes and gives n = 2, a surrogate pair.
  // No terminator is counted, because the length is passed explicitly. For an empty string the
  // system call fails and returns 0, so the result is the empty string, which is what the
  // empty-argument cases need.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

CommandResult emit(const std::string& out, const std::string& err, const std::string& code = "0") {
  return run_command(child(), {"out", hex_bytes(out), "err", hex_bytes(err), "exit", code});
}

// One run of the child: the raw bytes for each pipe, and what run_command must make of them. The
// exit code is text because it travels as an argument; 4294967295 would not fit an int.
struct OutputCase {
  const char* name;
  std::string out, err, code;
  bool ok;
  std::string expected;
};

// The expected values fix the order of the steps. Each pipe is decoded by itself: C3 and A7 would
// join to one "ç", but two U+FFFD are expected. Standard output then comes before standard error,
// and trimming touches only the ends of the joined text, so the "\r\n " between the two lines
// survives. A non-zero exit code clears ok but keeps the output.
TEST(RunCommand, CollectsAndTrimsOutput) {
  const std::vector<OutputCase> cases = {
      {"nothing printed", "", "", "0", true, ""},
      {"stderr only", "", "falhou\r\n", "0", true, "falhou"},
      {"stdout then stderr, inner white space kept", "linha um\r\n", " linha dois\r\n", "0", true,
       "linha um\r\n linha dois"},
      {"white space only", " \t\r\n", "\r\n", "0", true, ""},
      {"unicode white space trimmed at the ends only", "\xC2\xA0" "a\xE3\x80\x80" "b\xE2\x80\xA8", "", "0", true,
       "a\xE3\x80\x80" "b"},
      {"console code page text gets U+FFFD", "n\xE3o h\xE1", "", "0", true, "n\xEF\xBF\xBDo h\xEF\xBF\xBD"},
      {"a sequence cut between the pipes is decoded on each side", "\xC3", "\xA7", "0", true,
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"exit code 3 keeps output", "saida", "erro", "3", false, "saidaerro"},
      {"exit code 1060, as sc gives for a missing service", "", "FAILED 1060", "1060", false, "FAILED 1060"},
      {"the largest exit code", "x", "", "4294967295", false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = emit(c.out, c.err, c.code);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.output, c.expected);
  }
}

// On a Windows pipe a write of zero bytes can complete the other side's read successfully with
// zero bytes. A reader that took that for the end would lose "depois".
TEST(RunCommand, AWriteOfNothingDoesNotEndTheOutput) {
  const auto r = run_command(child(), {"nothing-then", hex_bytes("depois")});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "depois");
}

// Backslashes are special only in front of a quote. The argument with three backslashes and a
// quote needs 2 * 3 + 1 = 7 backslashes before that quote on the command line. The WireGuard
// folder has a space and so needs quotes; its last backslash must be doubled, or it would escape
// the closing one.
TEST(RunCommand, EveryArgumentArrivesAsExactlyOne) {
  const std::vector<std::string> args = {
      "name=Karvelo (temporario)", "", " ", "\t", "a\"b", "\"", "\"\"", "\"quoted\"", "trailing\\", "trailing two\\\\",
      "C:\\Program Files\\WireGuard\\", "\\\"", "\\\\\"", "a\\\\b", "a\\\\\\\"b c", "tab\there", "  lead and trail  ",
      "ação ✓", "\xF0\x9F\x98\x80", "line\nbreak", "*S-1-5-18:(OI)(CI)F", "%PATH%", "^&|<>()", "\\\\server\\share\\",
      "/installtunnelservice", "start=", "demand"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  const auto r = run_command(child(), call);
  ASSERT_TRUE(r.ok) << r.output;
  // The child's report is expected as two complete lists, first the crt lines for all arguments,
  // then the w32 lines, so the two are built apart and joined at the end.
  std::string crt, w32;
  for (const auto& a : args) {
    crt += "crt " + hex_wide(system_wide(a)) + "|\n";
    w32 += "w32 " + hex_wide(system_wide(a)) + "|\n";
  }
  // The newline is put back because run_command trims the one that ends the report.
  EXPECT_EQ(r.output + "\n", crt + w32);

  // Alone and last, where a trailing backslash or an empty argument meets the end of the line.
  for (const auto& a : args) {
    // The trace shows hex because some arguments are blanks, tabs or line breaks.
    SCOPED_TRACE(hex_bytes(a));
    const auto one = run_command(child(), {"args", a});
    const std::string h = hex_wide(system_wide(a));
    EXPECT_EQ(one.output, "crt " + h + "|\nw32 " + h + "|");
  }
}

TEST(RunCommand, ArgumentsWithANulAreRefused) {
  // The explicit length keeps the NUL; from the literal alone the string would end after "a". A
  // Windows command line ends at its first NUL, so passing this on would silently drop the rest.
  const auto r = run_command(child(), {"args", std::string("a\0b", 3)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, os_error_text(ERROR_INVALID_PARAMETER));
}

// A runner that read one pipe to its end before the other would deadlock here: the child blocks on
// the full second pipe while the first stays open. The result must be 8388608 bytes, the first "e"
// at index 4194304, with no mixing of the two streams.
TEST(RunCommand, LargeOutputOnBothPipesDoesNotStall) {
  const std::size_t each = 4u * 1024 * 1024;
  const auto r = run_command(child(), {"flood", std::to_string(each)});
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.output.size(), 2 * each);
  EXPECT_EQ(r.output.find_first_not_of('o'), each);
  EXPECT_EQ(r.output.find_first_not_of('e', each), std::string::npos);
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  const auto r = run_command(child(), {"stdin"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "read 0 from a device");
}

TEST(RunCommand, AProgramThatCannotBeStartedGivesTheSystemText) {
  TempFolder dir;
  const auto missing_file = run_command(path_text(dir / L"tool.exe"), {"x"});
  EXPECT_FALSE(missing_file.ok);
  EXPECT_EQ(missing_file.output, os_error_text(ERROR_FILE_NOT_FOUND));

  const auto missing_folder = run_command(path_text(dir / L"no-folder" / L"tool.exe"), {"x"});
  EXPECT_FALSE(missing_folder.ok);
  EXPECT_EQ(missing_folder.output, os_error_text(ERROR_PATH_NOT_FOUND));

  write_bytes(dir / L"not-a-program.exe", "texto");
  // Only the form of the message is checked, not which error number the system picks for a file
  // that is no program.
  const auto not_a_program = run_command(path_text(dir / L"not-a-program.exe"), {"x"});
  EXPECT_FALSE(not_a_program.ok);
  EXPECT_NE(not_a_program.output.find("(os error "), std::string::npos) << not_a_program.output;

  const auto bare = run_command("karvelo-no-such-tool", {"x"});
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.output, os_error_text(ERROR_FILE_NOT_FOUND));
}

// The path of the program that ran, as the child reports it.
std::string whoami(const std::string& program) {
  const auto r = run_command(program, {"whoami"});
  // The prefix keeps a failed run from ever comparing equal to an expected path, and shows its
  // reason in the test's message.
  return r.ok ? r.output : "failed: " + r.output;
}

TEST(RunCommand, BareNamesAreFoundAlongThePath) {
  TempFolder dir;
  const fs::path bin = dir / L"pasta com espaço";
  fs::create_directories(bin);
  fs::copy_file(child_exe(), bin / L"karvelo-probe.exe");
  const std::string expected = hex_wide((bin / L"karvelo-probe.exe").native());

  // Quoted, with an empty and a relative entry before it, and a trailing separator.
  ScopedEnv path(L"PATH", L";relative;\"" + bin.native() + L"\\\"");
  EXPECT_EQ(whoami("karvelo-probe"), expected);
  EXPECT_EQ(whoami("karvelo-probe.exe"), expected);
  // A name with an extension of its own gets no ".exe".
  EXPECT_FALSE(run_command("karvelo-probe.bin", {"whoami"}).ok);
}

TEST(RunCommand, TheCurrentFolderIsNeverSearched) {
  TempFolder dir;
  fs::copy_file(child_exe(), dir / L"karvelo-planted.exe");
  std::error_code ec;
  // The current folder belongs to the whole process. It is put back before the checks and before
  // dir goes out of scope, since Windows does not remove a folder that is some process's current
  // one.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv path(L"PATH", L".;;karvelo");
  const auto r = run_command("karvelo-planted", {"whoami"});
  fs::current_path(before, ec);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, os_error_text(ERROR_FILE_NOT_FOUND));
  // A relative path is the caller's choice and is used as given.
  fs::current_path(dir.path());
  // The same copy does start when named by a relative path, so the failure above came from the
  // search and not from a bad copy.
  const auto relative = run_command("./karvelo-planted.exe", {"whoami"});
  fs::current_path(before, ec);
  EXPECT_TRUE(relative.ok) << relative.output;
}

TEST(RunCommand, TheSystemFolderComesBeforeThePath) {
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_GT(n, 0u);
  const fs::path in_system = fs::path(std::wstring(sys, n)) / L"karvelo-sysprobe.exe";
  std::error_code ec;
  if (!fs::copy_file(child_exe(), in_system, fs::copy_options::overwrite_existing, ec))
    GTEST_SKIP() << "the system folder is not writable here";
  // Takes the copy out of the system folder however the test ends. It is declared after the copy
  // succeeded, so the skip above leaves nothing to remove, and the error_code form keeps the
  // destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove{in_system};

  TempFolder dir;
  fs::copy_file(child_exe(), dir / L"karvelo-sysprobe.exe");
  ScopedEnv path(L"PATH", dir.path().native());
  // Both folders hold a program of this name, so the reported path shows which was searched first.
  EXPECT_EQ(whoami("karvelo-sysprobe"), hex_wide(in_system.native()));
}

TEST(RunCommand, OnlyItsOwnHandlesReachTheChild) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Manual reset, so a wait that finds the event set does not clear it.
  const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle has the same value in the child, so the number can be passed as text.
  const std::string value = std::to_string(reinterpret_cast<ULONG_PTR>(event));

  const auto r = run_command(child(), {"setevent", value});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "not set");
  // Checked on this side too: the child's own report is not the only evidence that the event
  // stayed unset.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The same child started with plain inheritance does receive it: the check above can see a leak.
  std::wstring line = L"\"" + child_exe().native() + L"\" setevent " + std::to_wstring(reinterpret_cast<ULONG_PTR>(event));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(child_exe().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info));
  // The child must have ended before the event is looked at, or the check would race with it.
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(event);
}

TEST(RunCommand, RunsOnSeveralThreadsAtOnceKeepTheirOwnOutput) {
  constexpr int threads = 6, runs = 5;
  // One slot for each thread, sized before they start, so the threads write without a lock. The
  // checks wait until all have been joined.
  std::vector<std::string> failures(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &failures] {
      for (int i = 0; i < runs; ++i) {
        const std::string mine = "thread " + std::to_string(t) + " run " + std::to_string(i);
        const auto r = emit(std::string(10000, 'a'), mine);
        if (!r.ok || r.output != std::string(10000, 'a') + mine) failures[t] = mine;
      }
    });
  }
  for (auto& th : pool) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// The first run comes before the count, so handles that the process opens once and keeps are not
// taken for leaks. After that the count must match exactly: one handle lost per run would show as
// 10 more. The name that is not found covers the path where no child starts.
TEST(RunCommand, LeavesNoHandleOpen) {
  (void)emit("aquecimento", "");
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  if (before == 0) GTEST_SKIP() << "no handle count on this system";
  for (int i = 0; i < 10; ++i) (void)emit("saida", "erro");
  (void)run_command("karvelo-no-such-tool", {});
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
}

TEST(RunCommandWithLimit, AProgramThatEndsInTimeIsRunAsWithout) {
  const auto r = run_command(child(), {"out", hex_bytes("saida\r\n"), "err", hex_bytes("erro"), "exit", "3"},
                             std::chrono::seconds(60));
  // The false comes from exit code 3, not from the limit: the output is the child's own and not
  // the timeout text.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "saida\r\nerro");
  TempFolder dir;
  const auto missing = run_command(path_text(dir / L"nao-existe.exe"), {"x"}, std::chrono::seconds(60));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.output, os_error_text(ERROR_FILE_NOT_FOUND));
}

// Whether the process with this id has ended (or is gone), waiting for it a little.
bool ends_soon(DWORD pid) {
  // An ended process can still be opened while somebody holds a handle to it, so a successful open
  // proves nothing; the wait decides, for at most 10 seconds.
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// In the second case waiting for the program alone is not enough: it has exited, but its child
// keeps the write ends open and the pipes never reach their end. The limit must cover the reading
// too, and ending the job must reach the child.
TEST(RunCommandWithLimit, OverTheLimitTheJobIsEndedWithEverythingInIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for the file that receives the process ids
  };
  const Case cases[] = {
      {"the program and its child hang", {"spawn-then", "FILE", "hang"}},
      {"the program is gone but its child holds the pipes", {"spawn-then", "FILE", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path file = dir / L"pids.txt";
    auto args = c.args;
    for (auto& a : args)
      if (a == "FILE") a = path_text(file);
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_command(child(), args, std::chrono::milliseconds(1500));
    // A loose bound for slow machines; it only tells the 1.5 second limit from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, os_error_text(WAIT_TIMEOUT));
    const std::string pids = read_bytes(file);
    // Without ids the loop below would check nothing.
    ASSERT_FALSE(pids.empty());
    std::size_t pos = 0;
    int count = 0;
    while (pos < pids.size()) {
      // The last id may lack its newline. For "12\n34" the ends are 2 and then 5, the size, and
      // pos becomes 6, which stops the loop.
      const std::size_t end = std::min(pids.find('\n', pos), pids.size());
      const auto pid = static_cast<DWORD>(std::stoul(pids.substr(pos, end - pos)));
      EXPECT_TRUE(ends_soon(pid)) << pid;
      ++count;
      pos = end + 1;
    }
    EXPECT_EQ(count, 2);
  }
}

}  // namespace
}  // namespace karvelo::wintest
