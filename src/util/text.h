#pragma once
// UTF-8 helpers: lossy decoding, validation and Unicode white space.
#include <string>
#include <string_view>
#include <vector>

namespace karvelo {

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
