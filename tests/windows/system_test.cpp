// Environment, path texts, the random source, the temporary folder, the log file and the private
// file on Windows.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "../support/outcome.h"
#include "platform/system.h"
#include "win_support.h"

namespace karvelo::wintest {
namespace {

using test::failure_of;

namespace fs = std::filesystem;

// The UTF-8 form of U+FFFD, which path_text is expected to put in place of each unpaired
// surrogate.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Environment, TextsAndPaths) {
  // The literal is split because a hex escape takes every hex digit after it: in L"a\xD800b" the b
  // would belong to the number.
  const std::wstring lone_high = L"a\xD800" L"b", pair = L"\xD83D\xDE00";
  struct Case {
    const char* name;
    std::optional<std::wstring> value;
    // Expected from env_text: nothing for an unset variable, and also nothing for UTF-16 that has
    // no valid UTF-8 form.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"plain", L"https://suporte.example", "https://suporte.example"},
      {"empty is a value", L"", ""},
      {"non-ASCII", L"C:\\Arquivos de Programas\\ação", "C:\\Arquivos de Programas\\a\xC3\xA7\xC3\xA3o"},
      {"a surrogate pair", pair, "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate is not text", lone_high, std::nullopt},
      {"an unpaired low surrogate is not text", std::wstring(L"\xDC00"), std::nullopt},
      {"longer than a first guess", std::wstring(5000, L'x'), std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the variable is back at its old value before the next
    // case sets it.
    ScopedEnv env(L"KARVELO_WINTEST", c.value);
    EXPECT_EQ(env_text("KARVELO_WINTEST"), c.text);
    const auto p = env_path("KARVELO_WINTEST");
    // Must hold before the check below reads *c.value. For an unpaired surrogate env_text gives
    // nothing while env_path still gives a path.
    ASSERT_EQ(p.has_value(), c.value.has_value());
    // A path keeps whatever the variable holds, surrogates and all.
    if (p) {
      EXPECT_EQ(p->native(), *c.value);
    }
  }
}

TEST(PathText, WideToUtf8AndBack) {
  EXPECT_EQ(path_text(fs::path(L"C:\\ProgramData\\Karvelo\\karvelo.conf")), "C:\\ProgramData\\Karvelo\\karvelo.conf");
  EXPECT_EQ(path_text(fs::path(L"C:\\Usuários\\joão")), "C:\\Usu\xC3\xA1rios\\jo\xC3\xA3o");
  EXPECT_EQ(path_text(fs::path(L"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(path_text(fs::path(L"a\xD800" L"b")), "a" + kReplacement + "b");
  // A low surrogate before a high one is no pair, so each is replaced on its own.
  EXPECT_EQ(path_text(fs::path(L"\xDE00\xD83D")), kReplacement + kReplacement);
  // The text ends right after a high surrogate, so there is no next unit to pair it with.
  EXPECT_EQ(path_text(fs::path(L"fim\xD800")), "fim" + kReplacement);

  EXPECT_EQ(path_from_text("C:\\Usu\xC3\xA1rios\\jo\xC3\xA3o").native(), L"C:\\Usuários\\joão");
  EXPECT_EQ(path_from_text("\xF0\x9F\x98\x80").native(), L"\xD83D\xDE00");
  // E9 opens a three-byte UTF-8 sequence that the text cuts short; one U+FFFD stands for it.
  EXPECT_EQ(path_from_text("caf\xE9").native(), L"caf\xFFFD");
  EXPECT_EQ(path_text(path_from_text("a\xC3\xA7\xE2\x9C\x93")), "a\xC3\xA7\xE2\x9C\x93");
}

TEST(Random, ThirtyTwoBytesThatDifferBetweenCalls) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  EXPECT_NE(a, b);
  // Catches a first call that reports success but leaves the array at zero, which a differing b
  // would hide.
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
}

TEST(TempFolder, FollowsTmpAndExists) {
  const auto plain = temp_folder();
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(fs::is_directory(plain.value()));

  // Declared before tmp, so TMP gets its old value back before the folder it points into is
  // removed.
  TempFolder dir;
  const fs::path mine = dir / L"temporário";
  fs::create_directories(mine);
  ScopedEnv tmp(L"TMP", mine.native());
  const auto moved = temp_folder();
  ASSERT_TRUE(moved.ok()) << moved.error();
  // The system's own form: the folder with a closing backslash.
  EXPECT_EQ(moved.value().native(), mine.native() + L"\\");
}

TEST(OsErrorText, TheSystemsTextThenTheNumberOnOneLine) {
  for (const int e : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    const std::string text = os_error_text(e);
    const std::string tail = " (os error " + std::to_string(e) + ")";
    SCOPED_TRACE(text);
    // Asks for some text before the number, and keeps the index of the character before the tail
    // from wrapping below zero.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Windows ends its message texts with a line break, which has to go before the number is
    // added.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text[text.size() - tail.size() - 1], ' ');
  }
  // A number the system has no text for still gives a text and the number.
  const std::string unknown = os_error_text(0x7654321);
  // 0x7654321 written in decimal.
  const std::string tail = " (os error 124076833)";
  ASSERT_GT(unknown.size(), tail.size());
  EXPECT_EQ(unknown.substr(unknown.size() - tail.size()), tail);
}

TEST(LogFile, AppendsWithFullSharing) {
  TempFolder dir;
  const fs::path log = dir / L"karvelo.log";
  append_log_file(log, "[1] primeira\n");
  // Another writer holds the file open with sharing, as a second copy of the program would.
  const HANDLE other = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // The handle has append access only, so these 16 bytes land after the first entry without a
  // seek.
  ASSERT_TRUE(WriteFile(other, "[2] outra copia\n", 16, &n, nullptr));
  // The CR LF inside the entry must come back byte for byte, with no newline translation.
  append_log_file(log, "[3] linha um\r\nlinha dois\n");
  append_log_file(log, "[4] \n");
  CloseHandle(other);
  EXPECT_EQ(read_bytes(log), "[1] primeira\n[2] outra copia\n[3] linha um\r\nlinha dois\n[4] \n");
}

TEST(LogFile, ErrorsAreIgnored) {
  TempFolder dir;
  // A missing folder is not made here: the caller makes it.
  append_log_file(dir / L"nao-existe" / L"karvelo.log", "[1] x\n");
  EXPECT_FALSE(fs::exists(dir / L"nao-existe"));

  // Held by a program that shares no writing: nothing is written, nothing fails.
  const fs::path log = dir / L"karvelo.log";
  write_bytes(log, "antes\n");
  const HANDLE locked = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  append_log_file(log, "[1] x\n");
  CloseHandle(locked);
  EXPECT_EQ(read_bytes(log), "antes\n");
}

TEST(PrivateFile, CreatesEmptiesAndReplacesSecondNames) {
  TempFolder dir;
  const fs::path conf = dir / L"karvelo.conf";
  EXPECT_EQ(failure_of(write_private_file(conf, "[Interface]\nPrivateKey = abc=\n")), std::nullopt);
  EXPECT_EQ(read_bytes(conf), "[Interface]\nPrivateKey = abc=\n");
  // Shorter than the first content: a write over the old bytes that did not empty the file would
  // leave the end of the key behind.
  EXPECT_EQ(failure_of(write_private_file(conf, "curto")), std::nullopt);
  EXPECT_EQ(read_bytes(conf), "curto");
  EXPECT_EQ(failure_of(write_private_file(conf, "")), std::nullopt);
  EXPECT_EQ(read_bytes(conf), "");

  // A hard link planted in its place: the other file keeps its content.
  const fs::path other = dir / L"outro.txt";
  write_bytes(other, "alheio");
  fs::remove(conf);
  ASSERT_TRUE(CreateHardLinkW(conf.c_str(), other.c_str(), nullptr));
  // Both names now lead to one file, so writing into it in place would change outro.txt too; conf
  // must become a file of its own.
  EXPECT_EQ(failure_of(write_private_file(conf, "nosso")), std::nullopt);
  EXPECT_EQ(read_bytes(conf), "nosso");
  EXPECT_EQ(read_bytes(other), "alheio");

  // The folder is missing, not just the file, hence "path not found": the folder is not made here
  // either.
  const auto missing = failure_of(write_private_file(dir / L"nao-existe" / L"karvelo.conf", "x"));
  EXPECT_EQ(missing, os_error_text(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace karvelo::wintest
