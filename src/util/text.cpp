/*
 * Walks UTF-8 text front to back with one decoder: each loop decodes at the current offset and
 * advances by the bytes that call reported. A malformed sequence still counts for at least one
 * byte, so the loops that tolerate it also end. Trimming and splitting return views into the
 * caller's buffer, which must outlive them.
 */
#include "util/text.h"

namespace karvelo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at s[i]; advances i. A sequence that is not well-formed counts as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Sequence seq = decode_utf8(s.substr(i));
  i += seq.step();
  return seq.code_point;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The value's range picks the length: U+00DF is below 0x800, so it becomes 0xC3 (0xC0 | 3) and
// 0x9F (0x80 | 0x1F).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess, not a bound: a lone bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence seq = decode_utf8(bytes.substr(i));
    if (seq.valid())
      out.append(bytes.substr(i, seq.length));
    else
      out.append(kReplacement);
    // For E2 82 41 the first two bytes fit and the third does not, so the step is 2: one
    // replacement, then "A" is read afresh.
    i += seq.step();
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence seq = decode_utf8(bytes.substr(i));
    if (!seq.valid()) return false;
    i += seq.length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_white(next_code_point(s, j))) break;
    begin = j;
  }
  // Follows the last character that is not white, so no backward decoding is needed. For "a b " it
  // goes to 1, then 3; all-white text leaves it at `begin` and gives an empty view.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    if (!is_white(next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    const std::size_t here = i;
    const bool white = is_white(next_code_point(s, i));
    if (white && in_piece) {
      pieces.push_back(s.substr(start, here - start));
      in_piece = false;
    } else if (!white && !in_piece) {
      start = here;
      in_piece = true;
    }
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace karvelo
