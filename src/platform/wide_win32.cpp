/*
 * Converts by hand between UTF-8 and UTF-16 and checks UTF-16 for unpaired surrogates. Both
 * conversions replace malformed input and carry on, so a caller that must reject bad UTF-16 has to
 * ask is_valid_utf16 first.
 */
#include "platform/wide.h"

#include "util/text.h"

namespace karvelo {
namespace {

bool is_high(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring wide_from_utf8(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // A sequence that is not well-formed decodes as U+FFFD, once per maximal invalid subpart.
    const Utf8Sequence seq = decode_utf8(utf8.substr(i));
    i += seq.step();
    char32_t cp = seq.code_point;
    if (cp < 0x10000) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
      // 0xF600, whose halves 0x3D and 0x200 give the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

std::string utf8_from_wide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (is_high(c) && i + 1 < wide.size() && is_low(wide[i + 1])) {
      const char32_t hi = static_cast<char32_t>(c) - 0xD800, lo = static_cast<char32_t>(wide[i + 1]) - 0xDC00;
      append_utf8(out, 0x10000 + ((hi << 10) | lo));
      // Steps over the low half just used, which would otherwise be met again as unpaired and add
      // a U+FFFD.
      ++i;
    } else if (is_high(c) || is_low(c)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

bool is_valid_utf16(std::wstring_view wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (is_high(wide[i]) && i + 1 < wide.size() && is_low(wide[i + 1])) {
      ++i;
    } else if (is_high(wide[i]) || is_low(wide[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace karvelo
