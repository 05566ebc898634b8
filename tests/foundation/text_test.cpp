#include <gtest/gtest.h>

#include <algorithm>

#include "util/text.h"

namespace karvelo {
namespace {

TEST(Utf8, LossyDecoding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ação", "ação"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                           // truncated sequence at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                         // one maximal subpart, one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte invalid
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, OneSequence) {
  const struct {
    std::string in;
    char32_t code_point;
    std::size_t length, fits;
  } cases[] = {
      {"a", U'a', 1, 1},
      {"\xC3\xA7o", U'\u00E7', 2, 2},
      {"\xE6\x97\xA5", U'\u65E5', 3, 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, 4},
      {"\x80", 0xFFFD, 0, 0},              // a continuation byte cannot lead
      {"\xC1\xBF", 0xFFFD, 0, 0},          // overlong lead
      {"\xE2\x82", 0xFFFD, 0, 2},          // the text ends inside the sequence
      {"\xE2\x82x", 0xFFFD, 0, 2},         // the third byte does not fit
      {"\xED\xA0\x80", 0xFFFD, 0, 1},      // surrogate: the second byte does not fit
      {"\xF4\x90\x80\x80", 0xFFFD, 0, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = decode_utf8(c.in);
    EXPECT_EQ(seq.code_point, c.code_point) << c.in;
    EXPECT_EQ(seq.length, c.length) << c.in;
    EXPECT_EQ(seq.fits, c.fits) << c.in;
    EXPECT_EQ(seq.step(), c.length > 0 ? c.length : std::max<std::size_t>(c.fits, 1)) << c.in;
  }
}

TEST(Utf8, WhiteSpaceTrimAndSplit) {
  EXPECT_EQ(trim_unicode_whitespace("\x0B\x0C x y \xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\xAF "), "");
  const auto pieces = split_unicode_whitespace("  key\t1700000000\n\xE3\x80\x80next  ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "key");
  EXPECT_EQ(pieces[1], "1700000000");
  EXPECT_EQ(pieces[2], "next");
  EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
}

}  // namespace
}  // namespace karvelo
