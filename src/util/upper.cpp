#include "util/upper.h"

namespace karvelo {

// Placeholder: ASCII only until the generated table lands.
std::string to_upper_unicode(std::string_view utf8) {
  std::string out(utf8);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace karvelo
