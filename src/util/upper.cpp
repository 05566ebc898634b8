/*
 * Upper-cases text one code point at a time by binary search in a table, which must stay sorted by
 * `code` for std::lower_bound to find its rows.
 */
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
    const Utf8Sequence seq = decode_utf8(utf8.substr(i));
    const auto cp = static_cast<std::uint32_t>(seq.code_point);
    const auto row = std::lower_bound(std::begin(UPPER_TABLE), std::end(UPPER_TABLE), cp,
                                      [](const UpperRow& r, std::uint32_t c) { return r.code < c; });
    // A malformed sequence also carries a code point, U+FFFD, so validity is tested too and its
    // original bytes are copied.
    if (seq.valid() && row != std::end(UPPER_TABLE) && row->code == cp) {
      // One character may become up to three; zero marks an unused slot.
      for (std::uint32_t u : row->upper)
        if (u != 0) append_utf8(out, u);
    } else {
      // Characters without an upper case, and bytes that are not UTF-8, stay as they are.
      out.append(utf8.substr(i, seq.step()));
    }
    i += seq.step();
  }
  return out;
}

}  // namespace karvelo
