/*
 * Draws labels, the code field, buttons, the spinner and rows as Dear ImGui items inside one
 * window that fills the main viewport. begin_panel opens that window and end_panel closes it, and
 * the widgets are called between the two. A StyleScope puts a style's font in force while a widget
 * measures and draws, so the widths it reads belong to the font it draws with. Texts from outside
 * are decoded, cut to the panel and passed through displayable. A Row sets a shared flag that
 * keeps labels from wrapping. With KARVELO_TEST_HOOKS the widgets also record what they drew.
 */
#include "window/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "window/drawn.h"
#include "window/screens_logic.h"
#include "window/text_bounds.h"
#include "window/toolkit.h"

namespace karvelo::window {

namespace {

using namespace std::chrono_literals;

// The spinner's pace: about sixty frames a second while it shows.
constexpr std::chrono::milliseconds ANIMATION_FRAME = 16ms;

// Set by Row's constructor and cleared by its destructor; label and label_height read it to leave
// out wrapping. It is a flag, not a count, so one Row must end before the next begins.
bool g_in_row = false;

ImVec4 to_vec4(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// The first match wins: an explicit size, then heading, then small, then the face's default. A
// monospace heading thus asks for 20 points, not 15.
float size_of(const TextStyle& s) {
  if (s.size) return *s.size;
  if (s.heading) return HEADING_SIZE;
  if (s.small) return SMALL_SIZE;
  return s.monospace ? MONO_SIZE : BODY_SIZE;
}

Face face_of(const TextStyle& s) {
  return s.monospace ? Face::Mono : ((s.strong || s.heading) ? Face::SansBold : Face::Sans);
}

// font picks the nearest size built for the face, so the size drawn may differ from the one asked
// for: a monospace heading asks for 20, and of the Mono sizes 18 and 30 it gets 18.
ImFont* font_of(const TextStyle& s) { return font(face_of(s), size_of(s)); }

#ifdef KARVELO_TEST_HOOKS
std::vector<DrawnItem> g_drawn;

// The way back from to_vec4: clamped first, so that a value outside 0 to 1 cannot wrap around in
// the byte, then rounded, so 0.5 gives 128.
Rgb to_rgb(const ImVec4& c) {
  auto f = [](float v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return Rgb{f(c.x), f(c.y), f(c.z)};
}

// The text as the font shows it: a character that has no glyph in it shows as U+FFFD.
std::string as_shown(std::string_view text) {
  std::string out;
  // The font in force is the one asked, so this has to run while the widget's StyleScope is alive.
  const ImFont* f = ImGui::GetFont();
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s, end);
    // Line breaks have no glyph but are no missing characters either, so they pass unchanged.
    const bool shown = c == '\n' || c == '\r' || f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
    if (shown)
      out.append(s, static_cast<std::size_t>(n));
    else
      out += "\xEF\xBF\xBD";
    // At least one byte forward in every round, so the loop ends even if no byte was consumed.
    s += n > 0 ? n : 1;
  }
  return out;
}

// The last item as it was drawn; call inside the widget's style scope.
void record(Drawn kind, std::string_view text, const TextStyle& style, std::optional<Rgb> fill = std::nullopt,
            std::optional<ImGuiCol> background = std::nullopt, bool enabled = true) {
  DrawnItem item;
  item.kind = kind;
  item.text = as_shown(text);
  item.face = face_of(style);
  // Font sizes are rounded to whole pixels when the atlas is built, so this may differ a little
  // from the style's size: 15 points at scale 1.25 are 18.75 pixels, built as 19 and recorded as
  // 15.2.
  item.size = ImGui::GetFont()->FontSize / content_scale();
  item.colour = to_rgb(ImGui::GetStyleColorVec4(ImGuiCol_Text));
  item.fill = fill;
  if (background) item.background = to_rgb(ImGui::GetStyleColorVec4(*background));
  item.enabled = enabled;
  // Dear ImGui keeps the rectangle of the last item only, so nothing else may be submitted between
  // the widget and this call. Positions are stored relative to the window's corner, in pixels.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax(), origin = ImGui::GetWindowPos();
  item.x = min.x - origin.x;
  item.y = min.y - origin.y;
  item.width = max.x - min.x;
  item.height = max.y - min.y;
  g_drawn.push_back(std::move(item));
}
#endif

// Font and colour of a style, for the scope of one widget.
class StyleScope {
 public:
  // The font is always pushed, the colour only when the style has one; colours_ remembers which,
  // so that the destructor pops exactly what was pushed.
  explicit StyleScope(const TextStyle& s) {
    ImGui::PushFont(font_of(s));
    if (s.colour) {
      ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*s.colour));
      colours_ = 1;
    }
  }
  ~StyleScope() {
    ImGui::PopStyleColor(colours_);
    ImGui::PopFont();
  }
  StyleScope(const StyleScope&) = delete;
  StyleScope& operator=(const StyleScope&) = delete;

 private:
  int colours_ = 0;
};

// No more of a text is decoded than could ever be shown.
std::u32string decode_shown(std::string_view text) {
  // A code point takes at most 4 bytes in UTF-8, so 4 * 2049 = 8196 bytes hold at least 2049
  // characters of a longer text. That one character beyond MAX_SHOWN_CHARS lets fit_line still see
  // that the text is too long. A sequence split by the cut lies behind it and is not shown.
  return decode(text.substr(0, std::min(text.size(), 4 * (MAX_SHOWN_CHARS + 1))));
}

// Characters beyond U+FFFF are measured as U+FFFD, because displayable puts that in their place.
// One that the atlas lacks so far is measured with the font's fallback advance.
float advance(const ImFont* f, char32_t c) {
  return f->GetCharAdvance(c <= 0xFFFF ? static_cast<ImWchar>(c) : static_cast<ImWchar>(REPLACEMENT));
}

float width_of(const ImFont* f, std::u32string_view text) {
  float w = 0;
  for (char32_t c : text) w += advance(f, c);
  return w;
}

// Draws text whose lines are already made.
void draw_unwrapped(const std::string& text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

// What field_callback needs of one code_field call: the caller's string, the text as last accepted
// and the character limit. It lives on code_field's stack, which is enough because Dear ImGui runs
// the callback inside the InputText call.
struct FieldEdit {
  std::string* text;
  std::string before;
  std::size_t limit;
};

int field_callback(ImGuiInputTextCallbackData* data) {
  auto* edit = static_cast<FieldEdit*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // The field grows the caller's string (the character limit is applied on edit, not in bytes).
    edit->text->resize(static_cast<std::size_t>(data->BufTextLen));
    // The resize may have moved the string's storage, so Dear ImGui must be given the new address
    // before it copies the text.
    data->Buf = edit->text->data();
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    const std::string_view after(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    // The edit is judged against the text before it, so the rules can tell what was typed or
    // pasted from what already stood there.
    const FieldText kept = apply_code_edit(edit->before, after, static_cast<std::size_t>(data->CursorPos), edit->limit);
    // The buffer is replaced whole, and only when the rules changed something. `after` points into
    // that buffer, so it must not be read once DeleteChars has run.
    if (kept.text != after) {
      data->DeleteChars(0, data->BufTextLen);
      data->InsertChars(0, kept.text.c_str());
    }
    // Set after the replacement, since DeleteChars and InsertChars move the cursor themselves.
    // Start and end of the selection are made equal, which leaves nothing selected.
    data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(kept.cursor);
    edit->before = kept.text;
  }
  return 0;
}

}  // namespace

namespace detail {

void begin_panel(float item_spacing_y) {
#ifdef KARVELO_TEST_HOOKS
  // A new panel starts a new record, so drawn_items holds the widgets of the latest panel alone.
  g_drawn.clear();
#endif
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // Begin reads the rounding, so it is pushed before; the item spacing is for the content, so it
  // is pushed after. Only the vertical spacing is replaced.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##central_panel", nullptr, flags);
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, scaled(item_spacing_y)));
}

void end_panel() {
  // The reverse of begin_panel: the spacing was pushed inside the window and must be popped before
  // End, the rounding was pushed outside and is popped after it.
  ImGui::PopStyleVar();
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace detail

#ifdef KARVELO_TEST_HOOKS
const std::vector<DrawnItem>& drawn_items() { return g_drawn; }
#endif

// Moves the cursor rather than placing an empty item, which would bring the panel's spacing along.
void space(float height) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + scaled(height)); }

void label(std::string_view text, const TextStyle& style) {
  StyleScope scope(style);
  // A character the atlas lacks is asked for here and gets its own glyph from a later frame on,
  // once prepare_fonts has rebuilt the atlas.
  const std::string shown = encode(displayable(ImGui::GetFont(), decode(text)));
  // Position 0 wraps at the right edge of the panel's content. In a row there is no wrapping, so
  // the label stays on the row's one line.
  if (!g_in_row) ImGui::PushTextWrapPos(0.0f);
  draw_unwrapped(shown);
  if (!g_in_row) ImGui::PopTextWrapPos();
#ifdef KARVELO_TEST_HOOKS
  record(Drawn::Label, shown, style);
#endif
}

void label_line(std::string_view text, const TextStyle& style) {
  StyleScope scope(style);
  ImFont* f = ImGui::GetFont();
  const float width = ImGui::GetContentRegionAvail().x;
  const Advance adv = [f](char32_t c) { return advance(f, c); };
  // Cut first and then handed to displayable, so that characters nobody will see do not use up the
  // glyphs the font may gain.
  std::u32string line = displayable(f, fit_line(one_line(decode_shown(text)), adv, width));
  // U+FFFD in place of a character may be wider than it; cut again, without new characters.
  if (width_of(f, line) > width) line = fit_line(line, adv, width);
  const std::string shown = encode(line);
  draw_unwrapped(shown);
#ifdef KARVELO_TEST_HOOKS
  record(Drawn::Label, shown, style);
#endif
}

void label_within(std::string_view text, const TextStyle& style, float max_height) {
  StyleScope scope(style);
  ImFont* f = ImGui::GetFont();
  const float width = ImGui::GetContentRegionAvail().x;
  // Lines stand FontSize apart: 100 pixels at a font of 15 hold 6 lines. The lower bound of 1 also
  // covers a height that is zero or negative.
  const auto max_lines = static_cast<std::size_t>(std::max(1.0f, std::floor(max_height / f->FontSize)));
  const Advance adv = [f](char32_t c) { return advance(f, c); };
  std::u32string joined;
  const auto lines = wrap_lines(paragraphs(decode_shown(text)), adv, width, max_lines);
  // Joined into one item, because separate items would bring the panel's spacing between the lines
  // and break the height computed above.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back(U'\n');
    joined += lines[i];
  }
  const std::string shown = encode(displayable(f, joined));
  draw_unwrapped(shown);
#ifdef KARVELO_TEST_HOOKS
  record(Drawn::Label, shown, style);
#endif
}

float label_height(std::string_view text, const TextStyle& style) {
  StyleScope scope(style);
  // Must be asked where the label will stand: the same side of a Row and the same cursor column,
  // as both decide the wrap width. A negative width means no wrapping.
  const float wrap = g_in_row ? -1.0f : ImGui::GetContentRegionAvail().x;
  return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap).y;
}

float height_left() { return ImGui::GetContentRegionAvail().y; }

void code_field(const char* id, std::string& text, const char* hint, std::size_t char_limit, float width,
                const TextStyle& style, bool& lost_focus) {
  StyleScope scope(style);
  FieldEdit edit{&text, text, char_limit};
  ImGui::SetNextItemWidth(scaled(width));
  // The size counts the terminating zero, for which a std::string has room beyond its capacity.
  // Longer input goes through the resize callback, which also keeps text.size() in step with the
  // edit.
  ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, field_callback,
                           &edit);
  // Refers to the last item, so it has to follow the field directly.
  lost_focus = ImGui::IsItemDeactivated();
#ifdef KARVELO_TEST_HOOKS
  record(Drawn::Field, text.empty() ? std::string_view(hint) : std::string_view(text), style);
#endif
}

bool button(const Frame& frame, std::string_view text, const TextStyle& style, std::optional<Rgb> fill, bool enabled) {
  StyleScope scope(style);
  int colours = 0;
  if (fill) {
    // The same fill for all three states, so hovering and pressing do not change it. `colours`
    // must match the length of this list, as it is the number popped at the end.
    for (const ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
      ImGui::PushStyleColor(c, to_vec4(*fill));
    colours = 3;
  }
  if (!enabled) ImGui::BeginDisabled();
  // Dear ImGui wants a zero-terminated text, which a string_view does not promise. The text also
  // serves as the button's ID, so two buttons of one panel need different texts.
  const std::string label_text(text);
  bool clicked = ImGui::Button(label_text.c_str());
  // Dear ImGui activates a focused button with Space only; Enter is the key users reach for.
  if (enabled && !clicked && ImGui::IsItemFocused() && frame.enter_pressed()) clicked = true;
#ifdef KARVELO_TEST_HOOKS
  // The background Dear ImGui chose for this frame's state of the button.
  const ImGuiCol drawn = (ImGui::IsItemActive() && ImGui::IsItemHovered()) ? ImGuiCol_ButtonActive
                         : ImGui::IsItemHovered()                          ? ImGuiCol_ButtonHovered
                                                                           : ImGuiCol_Button;
  record(Drawn::Button, text, style, fill, drawn, enabled);
#endif
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(colours);
  return clicked && enabled;
}

float interactive_height() { return ImGui::GetFrameHeight(); }

void spinner(Frame& frame, float size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  // The stroke is centred on the radius, so half of it is taken off to stay inside the square: at
  // size 32 the stroke is 4 wide, the radius 14 and the outer edge 16.
  const float thickness = std::max(2.0f, size / 8.0f);
  const float radius = size / 2.0f - thickness / 2.0f;
  const ImVec2 centre(pos.x + size / 2.0f, pos.y + size / 2.0f);
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second, a little under one turn; the arc of 4.2 radians covers about two thirds
  // of the circle.
  const float start = t * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + 4.2f, 32);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
  // Nothing else moves on an idle screen, so the spinner itself asks for the next frame.
  frame.request_repaint_after(ANIMATION_FRAME);
#ifdef KARVELO_TEST_HOOKS
  record(Drawn::Spinner, "", {});
#endif
}

Row::Row(float height) : top_(ImGui::GetCursorPosY()), height_(height) {
  g_in_row = true;
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0.0f, height));  // the row's full height, whatever its widgets'
}

Row::~Row() {
  ImGui::EndGroup();
  g_in_row = false;
}

void Row::place(float item_height) {
  // No gap after the constructor's empty item, so the first widget starts at the row's left edge;
  // -1 stands for the style's usual spacing.
  ImGui::SameLine(0.0f, first_ ? 0.0f : -1.0f);
  first_ = false;
  // Has to follow SameLine, which sets the vertical position as well. An item of 20 pixels in a
  // row of 40 starts 10 below the top; one taller than the row starts at the top.
  ImGui::SetCursorPosY(top_ + std::max(0.0f, (height_ - item_height) / 2.0f));
}

float Row::label_height(const TextStyle& style) { return font_of(style)->FontSize; }

float Row::button_height(const TextStyle& style) {
  // Matches what Dear ImGui gives a button: the text's height with the frame padding above and
  // below. In pixels already, since font and style are scaled.
  return label_height(style) + 2.0f * ImGui::GetStyle().FramePadding.y;
}

}  // namespace karvelo::window
