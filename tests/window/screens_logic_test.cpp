// The window's decisions without a window: the code field's filter and limit, readiness, the time
// text and what a close request does in each phase.
#include "window/screens_logic.h"
#include "window/text_bounds.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace karvelo::window {
namespace {

using namespace std::chrono_literals;

struct FilterCase {
  const char* typed;
  const char* kept;
};

// Every byte of a non-ASCII UTF-8 character is 0x80 or above, so full-width and Arabic-Indic
// digits must vanish whole, with no stray byte left behind.
TEST(CodeFilter, KeepsOnlyAsciiDigitsInOrder) {
  // Some literals are split because a hex escape takes in every hex digit after it: without the
  // gap, the 3 after \x92 would become part of the escape.
  const FilterCase cases[] = {
      {"123456", "123456"},
      {"12a456", "12456"},
      {"123 456", "123456"},
      {"123-456", "123456"},
      {" 1\t2\n3 ", "123"},
      {"abc", ""},
      {"", ""},
      {"\xEF\xBC\x91\xEF\xBC\x92" "3", "3"},          // full-width 1 and 2
      {"\xD9\xA1\xD9\xA2" "45", "45"},                // Arabic-Indic 1 and 2
      {"9\xC3\xA3" "8", "98"},                        // a letter with a diacritic between digits
      {"0\xE2\x80\x8B" "1", "01"},                    // zero-width space
  };
  for (const auto& c : cases) {
    // A copy, since filter_code edits its argument in place.
    std::string code = c.typed;
    filter_code(code);
    EXPECT_EQ(code, c.kept) << "typed: " << c.typed;
  }
}

// The field can hold seven characters, so a full field is not necessarily a ready one: "1234567"
// fits but must not be sent.
TEST(CodeFilter, ReadyOnlyWithExactlySixCharacters) {
  EXPECT_TRUE(code_ready("123456"));
  EXPECT_TRUE(code_ready("000000"));
  for (const char* code : {"", "12345", "1234567", "12345678"}) EXPECT_FALSE(code_ready(code)) << code;
}

struct EditCase {
  const char* name;
  const char* before;
  const char* after;  // the field's text after the edit, the cursor right after the new characters
  // Both cursors are byte offsets, not character counts. Two full-width digits and five ASCII ones
  // put the cursor at 2 * 3 + 5 = 11.
  std::size_t cursor;
  const char* text;
  std::size_t new_cursor;
};

// The limit is seven characters and applies before the filter; what exceeds it comes off the end
// of the inserted text, not off the end of the field. In "12ab34345" the insertion is "ab34" and
// two characters are too many, so "34" goes. "12ab345" remains, the filter makes it "12345", and
// the cursor after "12ab" moves back to 2. In the other order, "123-4567" would keep all seven
// digits instead of "123456".
TEST(CodeField, LimitsThenFilters) {
  const EditCase cases[] = {
      {"six digits typed", "12345", "123456", 6, "123456", 6},
      {"six digits with a letter among them fit and are filtered", "", "12a3456", 7, "123456", 6},
      {"six digits pasted with a blank between groups", "", "123 456", 7, "123456", 6},
      {"six digits pasted with a hyphen between groups", "", "123-456", 7, "123456", 6},
      {"eight digits pasted keep the first seven", "", "12345678", 8, "1234567", 7},
      {"a digit typed beyond seven is dropped", "1234567", "12345678", 8, "1234567", 7},
      {"typed in the middle beyond seven", "1234567", "12934567", 3, "1234567", 2},
      {"paste in the middle keeps the first that fit", "12345", "12ab34345", 6, "12345", 2},
      {"the limit counts the separator before filtering", "", "123-4567", 8, "123456", 6},
      {"full-width digits count as characters and go", "", "\xEF\xBC\x91\xEF\xBC\x92" "12345", 11, "12345", 5},
      {"a deletion keeps the rest", "123456", "12356", 3, "12356", 3},
      {"an emptied field", "123456", "", 0, "", 0},
      {"a pasted text replacing a selection", "123456", "1987656", 6, "1987656", 6},
  };
  for (const auto& c : cases) {
    const FieldText out = apply_code_edit(c.before, c.after, c.cursor, CODE_CHAR_LIMIT);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.cursor, c.new_cursor) << c.name;
  }
}

TEST(CodeField, LimitNeverSplitsACharacter) {
  // Seven full-width digits (three bytes each) after one ASCII digit: the last one does not fit.
  std::string after = "1";
  // Now 8 characters in 1 + 7 * 3 = 22 bytes, one character over the limit.
  for (int i = 0; i < 7; ++i) after += "\xEF\xBC\x91";
  std::string text = after;
  // The insertion spans from byte 1 to the end. The result is where it ends after the cut, here
  // byte 19, which is also the new end of the text.
  const std::size_t end = limit_insertion(text, 1, text.size(), CODE_CHAR_LIMIT);
  EXPECT_EQ(utf8_length(text), CODE_CHAR_LIMIT);
  EXPECT_EQ(end, text.size());
  EXPECT_EQ(text.size(), 1 + 6 * 3u);
}

struct TimeCase {
  std::optional<Clock::duration> left;  // deadline - now; nothing: no deadline
  const char* text;
};

TEST(TimeText, FromTheDeadline) {
  // One instant serves for both the deadline and the reading, so the expected texts are exact
  // however slowly the test runs.
  const Instant now = Clock::now();
  // Fractions of a second are cut off, not rounded (59900ms shows 59), a deadline already past
  // counts as zero, and hours have neither padding nor an upper bound.
  const TimeCase cases[] = {
      {3661s, "1:01:01"},
      {100h, "100:00:00"},
      {59900ms, "0:00:59"},
      {999ms, "0:00:00"},
      {0s, "0:00:00"},
      {-5s, "0:00:00"},
      {std::nullopt, "0:00:00"},
      {59min + 59s, "0:59:59"},
      {10h + 1min, "10:01:00"},
  };
  for (const auto& c : cases) {
    // The optional is spelled out because an Instant and std::nullopt have no common type for the
    // conditional.
    const std::optional<Instant> deadline = c.left ? std::optional<Instant>(now + *c.left) : std::nullopt;
    EXPECT_EQ(time_text(remaining_seconds(deadline, now)), c.text);
  }
}

TEST(TimeText, SaturatedDeadlineDoesNotOverflow) {
  const Instant now = Clock::now();
  const std::uint64_t s = remaining_seconds(Instant::max(), now);
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  EXPECT_EQ(s, static_cast<std::uint64_t>(expected));
  const std::string text = time_text(s);
  EXPECT_EQ(text, std::to_string(s / 3600) + ":" + (s / 60 % 60 < 10 ? "0" : "") + std::to_string(s / 60 % 60) +
                      ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60));
  // The first colon at index 7 or later means at least seven hour digits. A signed 64-bit count of
  // nanoseconds reaches about 2.56 million hours.
  EXPECT_GT(text.find(':'), 6u);  // an hour count of many digits

  // The largest count the type holds still prints whole.
  EXPECT_EQ(time_text(std::numeric_limits<std::uint64_t>::max()), "5124095576030431:00:15");
}

struct CloseCase {
  const char* name;
  Phase phase;
  // A close request seen in this frame, whereas `closing` is carried over from an earlier one.
  bool requested;
  bool closing;
  CloseDecision decision;
};

TEST(CloseRequest, WhatEachPhaseDoes) {
  // The window's close is refused for now, the session is told to stop, and the wish to close is
  // remembered. A repeated request gives the same answer, so stop can be asked for more than once.
  const CloseDecision keep_open{.cancel_close = true, .stop = true, .closing = true, .close_now = false};
  const CloseDecision nothing{};
  // Once the work is over, the remembered wish closes the window without a new request from the
  // user.
  const CloseDecision deferred_close{.cancel_close = false, .stop = false, .closing = true, .close_now = true};
  const CloseCase cases[] = {
      {"start-up check", Working{"Verificando..."}, true, false, keep_open},
      {"connection set-up", Working{"Ligando a conexão segura..."}, true, false, keep_open},
      {"connected", Connected{}, true, false, keep_open},
      {"repeated while connected", Connected{}, true, true, keep_open},
      {"code entry closes at once", CodeEntry{}, true, false, nothing},
      {"code entry with an error", CodeEntry{"falhou"}, true, false, nothing},
      {"finished closes at once", Finished{"fim"}, true, false, nothing},
      {"no request while working", Working{"Encerrando..."}, false, false, nothing},
      {"closing, still connected", Connected{}, false, true, {.closing = true}},
      {"closing, still working", Working{"Encerrando..."}, false, true, {.closing = true}},
      {"closing, finished", Finished{"fim"}, false, true, deferred_close},
      {"closing, back at code entry", CodeEntry{"falhou"}, false, true, deferred_close},
      {"closing and asked again at code entry", CodeEntry{}, true, true, deferred_close},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_close(c.phase, c.requested, c.closing), c.decision) << c.name;
}

// The handshake flag shows in the note only while connected: Working with the flag set is still
// plain "Working". The end-to-end tests wait for these exact strings, so a changed one must change
// there too.
TEST(FrameNote, NamesThePhaseAndWhatTheScreenShows) {
  EXPECT_EQ(frame_note(CodeEntry{}, false), "CodeEntry");
  EXPECT_EQ(frame_note(CodeEntry{""}, false), "CodeEntry error");  // an empty error is still one
  EXPECT_EQ(frame_note(Working{"Verificando..."}, true), "Working");
  EXPECT_EQ(frame_note(Connected{}, false), "Connected");
  EXPECT_EQ(frame_note(Connected{}, true), "Connected handshake");
  EXPECT_EQ(frame_note(Finished{"fim"}, false), "Finished");
}

}  // namespace
}  // namespace karvelo::window

namespace karvelo::window {
namespace {

// Every character one unit wide, a "W" two: widths a reader can count.
float units(char32_t c) { return c == U'W' ? 2.0f : 1.0f; }

// The two forms treat breaks differently. On one line, CR and LF each become a blank, so CRLF
// leaves two; in paragraphs CRLF is a single break. U+0085 is a blank in the first and U+FFFD in
// the second, while a tab is a blank in both.
TEST(TextBounds, ControlCharactersOnOneLineAndInParagraphs) {
  const std::u32string text = U"a\r\nb\rc\nd\te\u2028f\u0001g\u007Fh\u0085i\u009Bj";
  EXPECT_EQ(one_line(text), U"a  b c d e f\uFFFDg\uFFFDh i\uFFFDj");
  EXPECT_EQ(paragraphs(text), U"a\nb\nc\nd e\nf\uFFFDg\uFFFDh\uFFFDi\uFFFDj");
  // The byte 0xFF cannot occur in UTF-8 and decodes to one U+FFFD, with the text after it kept.
  EXPECT_EQ(decode("a\xC3\xA7\xFF" "b"), U"aç\uFFFDb");
  EXPECT_EQ(encode(U"ç…\U0001F600"), "ç…\xF0\x9F\x98\x80");
}

TEST(TextBounds, OneLineIsShortenedWithAnEllipsis) {
  struct Case {
    std::u32string text;
    float width;
    std::u32string shown;
  };
  // With "WWW" in 5 units, two letters take 4 and the ellipsis the fifth. The last case is cut by
  // the character cap, not by its width.
  const Case cases[] = {
      {U"abc", 3, U"abc"},            // fits exactly
      {U"abcd", 3, U"ab…"},           // the ellipsis takes a place
      {U"ab cd", 4, U"ab…"},          // no blank before the ellipsis
      {U"WWW", 5, U"WW…"},
      {U"", 0, U""},
      {std::u32string(MAX_SHOWN_CHARS + 1, U'a'), 100000, std::u32string(MAX_SHOWN_CHARS, U'a') + U"…"},
  };
  // The text is encoded for the message because a char stream cannot print a u32string.
  for (const auto& c : cases) EXPECT_EQ(fit_line(c.text, units, c.width), c.shown) << encode(c.text);
}

TEST(TextBounds, MessagesWrapAtBlanksAndAreCutToTheLinesThatFit) {
  struct Case {
    std::u32string text;
    float width;
    std::size_t max_lines;
    std::vector<std::u32string> lines;
  };
  // The ellipsis goes onto the line as already wrapped: "tres" becomes "tres…" although part of
  // "quatro" would still fit. If the line is full, its last character makes room, so "efgh"
  // becomes "efg…". With zero lines allowed there is not even an ellipsis.
  const Case cases[] = {
      {U"um dois tres", 7, 5, {U"um dois", U"tres"}},
      {U"um dois tres", 6, 5, {U"um", U"dois", U"tres"}},
      {U"um   dois", 4, 5, {U"um", U"dois"}},                        // no blank starts a line
      {U"abcdefghij", 4, 5, {U"abcd", U"efgh", U"ij"}},              // a word wider than a line
      {U"a\nb\n\nc", 9, 5, {U"a", U"b", U"", U"c"}},                 // the text's own breaks stay
      {U"um dois tres quatro", 7, 2, {U"um dois", U"tres…"}},        // cut: the last line shown ends in …
      {U"abcdefghij", 4, 2, {U"abcd", U"efg…"}},
      {U"l1\nl2\nl3", 9, 2, {U"l1", U"l2…"}},
      {U"x", 9, 0, {}},
  };
  for (const auto& c : cases) {
    const auto lines = wrap_lines(c.text, units, c.width, c.max_lines);
    EXPECT_EQ(lines, c.lines) << encode(c.text);
    for (const auto& line : lines) {
      // Measured again here, so that an ellipsis added after wrapping cannot push a line past the
      // width.
      float w = 0;
      for (char32_t ch : line) w += units(ch);
      EXPECT_LE(w, c.width) << encode(line);
    }
  }
  // Beyond what could ever be shown, the text is not even looked at.
  const auto many = wrap_lines(std::u32string(MAX_SHOWN_CHARS * 10, U'a'), units, 10, 100000);
  // The cap divided by ten characters a line, rounded up. The ellipsis must not add a line of its
  // own.
  EXPECT_EQ(many.size(), (MAX_SHOWN_CHARS + 9) / 10);
  EXPECT_EQ(many.back().back(), ELLIPSIS);
}

}  // namespace
}  // namespace karvelo::window
