#include <gtest/gtest.h>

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
