#pragma once
// Full Unicode upper-casing (SpecialCasing included: "ß" becomes "SS").
#include <string>
#include <string_view>

namespace karvelo {

// Input must be valid UTF-8.
std::string to_upper_unicode(std::string_view utf8);

}  // namespace karvelo
