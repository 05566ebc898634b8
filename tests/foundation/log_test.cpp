#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/system.h"
#include "session/files.h"
#include "support/support.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(Log, LineForm) {
  EXPECT_EQ(log_line(1700000000, "inicio da conexao (http://x)"), "[1700000000] inicio da conexao (http://x)\n");
  EXPECT_EQ(log_line(0, ""), "[0] \n");
  EXPECT_EQ(log_line(5, "msiexec ok=false linha 1\r\nlinha 2"), "[5] msiexec ok=false linha 1\r\nlinha 2\n");
}

TEST(Log, OutsideTextsAreEscapedToOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"PC-RECEPÇÃO 01", "PC-RECEPÇÃO 01"},
      {"", ""},
      {"a\\b", "a\\\\b"},
      {"x\n[1700000000] fim: Acesso encerrado por você.", "x\\n[1700000000] fim: Acesso encerrado por você."},
      {"cr\rlf\r\n", "cr\\u{d}lf\\u{d}\\n"},
      {std::string("nul\0!", 5), "nul\\u{0}!"},
      {"\t\x1b[31m\x1f\x7f", "\\u{9}\\u{1b}[31m\\u{1f}\\u{7f}"},
      {"nel\xC2\x85" "c1\xC2\x80\xC2\x9f", "nel\\u{85}c1\\u{80}\\u{9f}"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      // Neighbours of the escaped ones stay: NBSP, U+2027, U+202A, an emoji.
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xF0\x9F\x98\x80"},
      // An already escaped text cannot pass for its original.
      {"\\n", "\\\\n"},
  };
  for (const auto& [text, logged] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(log_text(text), logged);
  }
}

TEST(Log, AppendsLinesCreatingTheFolderWithItsParents) {
  TempDir tmp;
  ScopedEnv env("ProgramData", (tmp.path() / "deep" / "er").string());
  const auto before = unix_seconds_now();
  write_log("primeira");
  write_log("");
  write_log("duas\nlinhas");
  const auto after = unix_seconds_now();
  const auto path = tmp.path() / "deep" / "er" / "Karvelo" / "karvelo.log";
  EXPECT_EQ(log_path(), path);
  const std::string text = test::read_file(path);
  const std::regex form(R"(\[(\d+)\] primeira\n\[(\d+)\] \n\[(\d+)\] duas\nlinhas\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  for (int i = 1; i <= 3; ++i) {
    const auto stamp = std::stoull(m[i].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

// The log writes exactly the entry that log_line makes, whatever the message holds.
TEST(Log, WritesTheEntriesThatLogLineMakes) {
  TempDir tmp;
  ScopedEnv env("ProgramData", tmp.path().string());
  const std::string messages[] = {"fim: Acesso encerrado por você.", "", "msiexec ok=false linha 1\r\nlinha 2", " "};
  for (const auto& message : messages) {
    fs::remove(log_path());
    const auto before = unix_seconds_now();
    write_log(message);
    const auto after = unix_seconds_now();
    const std::string text = test::read_file(log_path());
    // The stamp is the one value the test cannot know beforehand: any second of the call.
    bool matched = false;
    for (auto s = before; s <= after; ++s) matched = matched || text == log_line(s, message);
    EXPECT_TRUE(matched) << "[" << message << "] gave [" << text << "]";
  }
}

TEST(Log, DeletedLogIsCreatedAgain) {
  TempDir tmp;
  ScopedEnv env("ProgramData", tmp.path().string());
  write_log("a");
  fs::remove(log_path());
  write_log("b");
  const auto text = test::read_file(log_path());
  EXPECT_NE(text.find("] b\n"), std::string::npos);
  EXPECT_EQ(text.find("] a\n"), std::string::npos);
}

TEST(Log, UnwritableLogIsIgnored) {
  TempDir tmp;
  ScopedEnv env("ProgramData", tmp.path().string());
  fs::create_directories(log_path());  // a folder where the file should be
  write_log("nada acontece");         // must neither crash nor throw
  EXPECT_TRUE(fs::is_directory(log_path()));
}

// A folder that another account made before the program did may hold anything under the log's
// name: a link is never written through, and a FIFO (which would hold every write until someone
// reads it) is never written into; the log goes into a file of its own in their place.
TEST(Log, WhatIsPlantedAtTheLogsNameIsReplacedNotWrittenThrough) {
  TempDir tmp;
  ScopedEnv env("ProgramData", (tmp.path() / "data").string());
  fs::create_directories(data_dir());
  const fs::path victim = tmp.path() / "victim";
  test::write_file(victim, "root only\n");
  fs::create_symlink(victim, log_path());
  write_log("pela ligacao");
  EXPECT_EQ(test::read_file(victim), "root only\n");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log_path())));
  EXPECT_NE(test::read_file(log_path()).find("] pela ligacao\n"), std::string::npos);

  fs::remove(log_path());
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0666), 0);
  // A reader holds the FIFO open, so that a write into it would not block the test.
  const int reader = ::open(log_path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_log("pelo fifo");
  char buf[256];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log_path())));
  EXPECT_NE(test::read_file(log_path()).find("] pelo fifo\n"), std::string::npos);

  // With nobody reading it the open itself would wait for ever.
  fs::remove(log_path());
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0666), 0);
  write_log("fifo sem leitor");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log_path())));
  EXPECT_NE(test::read_file(log_path()).find("] fifo sem leitor\n"), std::string::npos);
}

TEST(Paths, FollowProgramData) {
  {
    ScopedEnv env("ProgramData", std::nullopt);
    EXPECT_EQ(data_dir(), default_program_data() / "Karvelo");
    EXPECT_EQ(config_path(), default_program_data() / "Karvelo" / "karvelo.conf");
    EXPECT_EQ(log_path(), default_program_data() / "Karvelo" / "karvelo.log");
  }
  {
    ScopedEnv env("ProgramData", "");
    EXPECT_EQ(data_dir(), fs::path("Karvelo"));
    EXPECT_TRUE(data_dir().is_relative());
  }
  {
    ScopedEnv env("ProgramData", "/srv/dados/");
    EXPECT_EQ(data_dir().string(), "/srv/dados/Karvelo");
    EXPECT_EQ(config_path().string(), "/srv/dados/Karvelo/karvelo.conf");
  }
}

TEST(Log, EmptyProgramDataWritesBelowTheCurrentFolder) {
  TempDir tmp;
  const auto old = fs::current_path();
  fs::current_path(tmp.path());
  {
    ScopedEnv env("ProgramData", "");
    write_log("relativo");
  }
  fs::current_path(old);
  EXPECT_NE(test::read_file(tmp.path() / "Karvelo" / "karvelo.log").find("] relativo\n"), std::string::npos);
}

}  // namespace
}  // namespace karvelo
