#pragma once
// Texts from outside (the computer's name, the server's and the system's messages) made to fit the
// window: any length, any character. Pure text work; the widgets give the glyph widths.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace karvelo::window {

inline constexpr char32_t REPLACEMENT = U'\uFFFD';
inline constexpr char32_t ELLIPSIS = U'\u2026';

// At most this many characters of a text are looked at: more never fit the window, and a longer
// text would only cost time (and, drawn whole, overflow the renderer's 16-bit vertex indices).
inline constexpr std::size_t MAX_SHOWN_CHARS = 2048;

// UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

// For a text drawn on one line: line breaks and tabs become blanks, every other control character
// (C0, DEL, C1) U+FFFD.
std::u32string one_line(std::u32string_view text);

// For a text drawn as paragraphs: CR LF, CR, U+2028 and U+2029 become one line feed, a tab a blank,
// every other control character U+FFFD.
std::u32string paragraphs(std::u32string_view text);

using Advance = std::function<float(char32_t)>;

// The text on one line of `width`: whole when it fits, else as many of its first characters as fit
// with "…" after them. A text longer than MAX_SHOWN_CHARS counts as not fitting.
std::u32string fit_line(std::u32string_view text, const Advance& advance, float width);

// The text wrapped at `width` (at blanks where it can, inside a word that is wider than a line) into
// at most `max_lines` lines; when more would be needed, the last line shown ends in "…". Breaks of
// the text (line feeds) are kept. No line is wider than `width`.
std::vector<std::u32string> wrap_lines(std::u32string_view text, const Advance& advance, float width,
                                       std::size_t max_lines);

}  // namespace karvelo::window
