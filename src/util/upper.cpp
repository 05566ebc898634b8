#include "util/upper.h"

#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace karvelo {
namespace {

struct UpperRow {
  std::uint32_t code;
  std::uint32_t upper[3];
};

constexpr UpperRow UPPER_TABLE[] = {
#include "util/upper_table.inc"
};


}  // namespace

std::string to_upper_unicode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > utf8.size()) {  // not valid UTF-8 after all: keep the rest as it is
      out.append(utf8.substr(i));
      break;
    }
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    const auto row = std::lower_bound(std::begin(UPPER_TABLE), std::end(UPPER_TABLE), cp,
                                      [](const UpperRow& r, std::uint32_t c) { return r.code < c; });
    if (row != std::end(UPPER_TABLE) && row->code == cp) {
      for (std::uint32_t u : row->upper)
        if (u != 0) append_utf8(out, u);
    } else {
      out.append(utf8.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace karvelo
