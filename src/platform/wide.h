#pragma once
// UTF-8 at our borders, UTF-16 inside the Windows API: the conversions between the two.
#include <string>
#include <string_view>

namespace karvelo {

// Each invalid UTF-8 sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view utf8);

// Each unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

// False when the text holds an unpaired surrogate.
bool is_valid_utf16(std::wstring_view wide);

}  // namespace karvelo
