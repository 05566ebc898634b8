#include "window/text_bounds.h"

#include <algorithm>

#include "util/text.h"

namespace karvelo::window {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

float width_of(std::u32string_view text, const Advance& advance) {
  float w = 0;
  for (char32_t c : text) w += advance(c);
  return w;
}

// The first characters of `text` that fit into `width` together with a "…" after them.
std::u32string shortened(std::u32string_view text, const Advance& advance, float width) {
  const float room = width - advance(ELLIPSIS);
  std::u32string out;
  float w = 0;
  for (char32_t c : text) {
    const float a = advance(c);
    if (w + a > room) break;
    w += a;
    out.push_back(c);
  }
  // A blank before the ellipsis would only look like a gap.
  while (!out.empty() && out.back() == U' ') out.pop_back();
  out.push_back(ELLIPSIS);
  return out;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // U+FFFD once per maximal invalid subpart, as the lossy pass gives it.
    const Utf8Sequence seq = decode_utf8(utf8.substr(i));
    out.push_back(seq.code_point);
    i += seq.step();
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::u32string one_line(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) {
    if (c == U'\n' || c == U'\r' || c == U'\t' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029)
      c = U' ';
    else if (is_control(c))
      c = REPLACEMENT;
  }
  return out;
}

std::u32string paragraphs(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\r') {
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      out.push_back(U'\n');
    } else if (c == U'\n' || c == 0x2028 || c == 0x2029) {
      out.push_back(U'\n');
    } else if (c == U'\t') {
      out.push_back(U' ');
    } else {
      out.push_back(is_control(c) ? REPLACEMENT : c);
    }
  }
  return out;
}

std::u32string fit_line(std::u32string_view text, const Advance& advance, float width) {
  const bool too_long = text.size() > MAX_SHOWN_CHARS;
  const std::u32string_view head = text.substr(0, MAX_SHOWN_CHARS);
  if (!too_long && width_of(head, advance) <= width) return std::u32string(head);
  return shortened(head, advance, width);
}

std::vector<std::u32string> wrap_lines(std::u32string_view text, const Advance& advance, float width,
                                       std::size_t max_lines) {
  std::vector<std::u32string> lines;
  if (max_lines == 0) return lines;
  const bool too_long = text.size() > MAX_SHOWN_CHARS;
  text = text.substr(0, MAX_SHOWN_CHARS);
  std::size_t at = 0;
  bool more = too_long;  // text that no line shows
  for (;;) {
    if (lines.size() == max_lines) {
      more = more || at < text.size();
      break;
    }
    // One line: up to the next break, or as far as it fits, back to the last blank if there is one.
    const std::size_t stop = std::min(text.find(U'\n', at), text.size());
    std::size_t end = at;
    float w = 0;
    while (end < stop && w + advance(text[end]) <= width) w += advance(text[end++]);
    std::size_t next = end;
    if (end < stop) {
      const std::size_t blank = text.find_last_of(U' ', end);
      if (blank != std::u32string_view::npos && blank > at) {
        end = blank;
        next = blank + 1;
      } else if (end == at) {
        end = next = at + 1;  // not even one character fits: it is cut below
      }
      while (next < stop && text[next] == U' ') ++next;  // a wrapped line starts with no blank
      if (next == stop && stop < text.size()) ++next;    // nor does the break after it make a line
      while (end > at && text[end - 1] == U' ') --end;
    } else {
      next = stop + 1;  // past the line feed, or past the end
    }
    lines.emplace_back(text.substr(at, end - at));
    if (next > text.size()) break;
    at = next;
  }
  if (more && !lines.empty()) {
    std::u32string& last = lines.back();
    while (!last.empty() && last.back() == U' ') last.pop_back();
    if (width_of(last, advance) + advance(ELLIPSIS) <= width)
      last.push_back(ELLIPSIS);
    else
      last = shortened(last, advance, width);
  }
  // A line that even alone was wider than the window.
  for (auto& line : lines)
    if (width_of(line, advance) > width) line = shortened(line, advance, width);
  return lines;
}

}  // namespace karvelo::window
