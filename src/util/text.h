#pragma once
// UTF-8 helpers: the one decoder, lossy decoding, validation and Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace karvelo {

// One UTF-8 sequence read strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Sequence {
  char32_t code_point = 0xFFFD;  // U+FFFD when the sequence is not well-formed
  std::size_t length = 0;        // its bytes; 0 when it is not well-formed
  std::size_t fits = 0;          // not well-formed: the bytes that fit before the first that does not,
                                 // all of them when the text ends inside the sequence
  bool valid() const { return length > 0; }
  // What to step over: the sequence, or its maximal invalid subpart (one replacement's worth).
  std::size_t step() const { return length > 0 ? length : (fits > 0 ? fits : 1); }
};

// The sequence at the start of `bytes`, which must not be empty. Inline: the answer reader runs it
// for every multi-byte character of a decoded text.
inline Utf8Sequence decode_utf8(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0xFFFD, 0, i};
    const unsigned char t = b(i);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) return {0xFFFD, 0, i};
    cp = (cp << 6) | (t & 0x3Fu);
  }
  return {cp, need + 1, need + 1};
}

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart, as Unicode recommends).
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Pieces between runs of Unicode white space, empty pieces dropped. Input must be valid UTF-8.
std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8);

}  // namespace karvelo
