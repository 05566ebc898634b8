#pragma once
// The few widgets the screens are made of, on Dear ImGui: styled labels, the code field, buttons,
// a spinner, rows and spacing. Sizes are logical points; the content scale is applied here.
#include <optional>
#include <string>
#include <string_view>

#include "window/shell.h"

namespace karvelo::window {

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct TextStyle {
  std::optional<float> size = std::nullopt;  // logical points; else the style's size
  std::optional<Rgb> colour = std::nullopt;  // else the theme's text colour
  bool strong = false;          // the emphasised face
  bool heading = false;
  bool small = false;
  bool monospace = false;
};

// The whole window as one panel with the theme's frame and margins; `content` draws inside it with
// the given vertical spacing between widgets.
template <class F>
void central_panel(float item_spacing_y, F&& content);

// A vertical gap of exactly `height`: the panel's spacing after the widget before it still applies,
// but none is added for the gap itself.
void space(float height);

// A label; it wraps at the panel's width unless it stands in a row.
void label(std::string_view text, const TextStyle& style = {});

// Texts from outside (any length, any character) drawn within the window's bounds. On one line,
// shortened with "…" where it does not fit the panel's width:
void label_line(std::string_view text, const TextStyle& style = {});
// Wrapped at the panel's width and cut, with "…", to as many lines as `max_height` pixels hold (one
// at least):
void label_within(std::string_view text, const TextStyle& style, float max_height);

// The height in pixels of `label(text, style)` in the panel.
float label_height(std::string_view text, const TextStyle& style = {});

// What is left of the panel's height below the cursor, in pixels.
float height_left();

// A single-line field editing `text`. At most `char_limit` characters: of what is typed or pasted
// beyond, only the first characters that fit are kept; then every character that is not an ASCII
// digit is removed, while the field is being edited too. `lost_focus` tells whether the field gave up
// the keyboard in this frame.
void code_field(const char* id, std::string& text, const char* hint, std::size_t char_limit, float width,
                const TextStyle& style, bool& lost_focus);

// A button; clicked by the pointer, or by Space or Enter while it has the keyboard focus. A fill stays
// the same when the pointer is over the button or presses it.
bool button(const Frame& frame, std::string_view text, const TextStyle& style = {},
            std::optional<Rgb> fill = std::nullopt, bool enabled = true);

// The theme's minimum height of interactive widgets.
float interactive_height();

// An animated busy indicator; keeps the frames coming while it is drawn.
void spinner(Frame& frame, float size_pixels);

// Widgets left to right, each centred vertically on a row of `height` pixels.
class Row {
 public:
  explicit Row(float height_pixels);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  // Call before each widget, with the widget's height in pixels.
  void place(float item_height_pixels);
  // Heights of the widgets above.
  static float label_height(const TextStyle& style);
  static float button_height(const TextStyle& style);

 private:
  float top_ = 0;
  float height_ = 0;
  bool first_ = true;
};

namespace detail {
void begin_panel(float item_spacing_y);
void end_panel();
}  // namespace detail

template <class F>
void central_panel(float item_spacing_y, F&& content) {
  detail::begin_panel(item_spacing_y);
  content();
  detail::end_panel();
}

}  // namespace karvelo::window
