// Full Unicode upper-casing, as the architecture test uses it.
#include <gtest/gtest.h>

#include "util/upper.h"

namespace karvelo {
namespace {

TEST(UpperUnicode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"amd64", "AMD64"}, {"x86", "X86"},   {"ß", "SS"},       {"ǆ", "Ǆ"},          {"ǅ", "Ǆ"},
      {"λόγος", "ΛΌΓΟΣ"}, {"ς", "Σ"},       {"жёлтый", "ЖЁЛТЫЙ"}, {"ΐ", "\u0399\u0308\u0301"},        {"ﬃ", "FFI"},
      {"", ""},           {" AMD64", " AMD64"}, {"arm64", "ARM64"}, {"𐐨", "𐐀"},        {"ç", "Ç"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_upper_unicode(in), out) << in;
}

}  // namespace
}  // namespace karvelo
