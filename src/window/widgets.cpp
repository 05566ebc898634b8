#include "window/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "window/screens_logic.h"
#include "window/toolkit.h"

namespace karvelo::window {

namespace {

using namespace std::chrono_literals;

// The spinner's pace: about sixty frames a second while it shows.
constexpr std::chrono::milliseconds ANIMATION_FRAME = 16ms;

bool g_in_row = false;

ImVec4 to_vec4(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

ImVec4 shade(Rgb c, float factor) {
  auto f = [&](unsigned char v) { return std::clamp(v / 255.0f * factor, 0.0f, 1.0f); };
  return ImVec4(f(c.r), f(c.g), f(c.b), 1.0f);
}

float size_of(const TextStyle& s) {
  if (s.size) return *s.size;
  if (s.heading) return HEADING_SIZE;
  if (s.small) return SMALL_SIZE;
  return s.monospace ? MONO_SIZE : BODY_SIZE;
}

ImFont* font_of(const TextStyle& s) {
  const Face face = s.monospace ? Face::Mono : ((s.strong || s.heading) ? Face::SansBold : Face::Sans);
  return font(face, size_of(s));
}

// Font and colour of a style, for the scope of one widget.
class StyleScope {
 public:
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
    data->Buf = edit->text->data();
    return 0;
  }
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    const std::string_view after(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const FieldText kept = apply_code_edit(edit->before, after, static_cast<std::size_t>(data->CursorPos), edit->limit);
    if (kept.text != after) {
      data->DeleteChars(0, data->BufTextLen);
      data->InsertChars(0, kept.text.c_str());
    }
    data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(kept.cursor);
    edit->before = kept.text;
  }
  return 0;
}

}  // namespace

namespace detail {

void begin_panel(float item_spacing_y) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##central_panel", nullptr, flags);
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, scaled(item_spacing_y)));
}

void end_panel() {
  ImGui::PopStyleVar();
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace detail

void space(float height) { ImGui::Dummy(ImVec2(0.0f, scaled(height))); }

void label(std::string_view text, const TextStyle& style) {
  StyleScope scope(style);
  if (!g_in_row) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (!g_in_row) ImGui::PopTextWrapPos();
}

void code_field(const char* id, std::string& text, const char* hint, std::size_t char_limit, float width,
                const TextStyle& style, bool& lost_focus) {
  StyleScope scope(style);
  FieldEdit edit{&text, text, char_limit};
  ImGui::SetNextItemWidth(scaled(width));
  ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, field_callback,
                           &edit);
  lost_focus = ImGui::IsItemDeactivated();
}

bool button(const Frame& frame, std::string_view text, const TextStyle& style, std::optional<Rgb> fill, bool enabled) {
  StyleScope scope(style);
  int colours = 0;
  if (fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(*fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(*fill, 1.15f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(*fill, 0.85f));
    colours = 3;
  }
  if (!enabled) ImGui::BeginDisabled();
  const std::string label_text(text);
  bool clicked = ImGui::Button(label_text.c_str());
  // Dear ImGui activates a focused button with Space only; Enter is the key users reach for.
  if (enabled && !clicked && ImGui::IsItemFocused() && frame.enter_pressed()) clicked = true;
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(colours);
  return clicked && enabled;
}

float interactive_height() { return ImGui::GetFrameHeight(); }

void spinner(Frame& frame, float size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float thickness = std::max(2.0f, size / 8.0f);
  const float radius = size / 2.0f - thickness / 2.0f;
  const ImVec2 centre(pos.x + size / 2.0f, pos.y + size / 2.0f);
  const float t = static_cast<float>(ImGui::GetTime());
  const float start = t * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + 4.2f, 32);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
  frame.request_repaint_after(ANIMATION_FRAME);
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
  ImGui::SameLine(0.0f, first_ ? 0.0f : -1.0f);
  first_ = false;
  ImGui::SetCursorPosY(top_ + std::max(0.0f, (height_ - item_height) / 2.0f));
}

float Row::label_height(const TextStyle& style) { return font_of(style)->FontSize; }

float Row::button_height(const TextStyle& style) {
  return label_height(style) + 2.0f * ImGui::GetStyle().FramePadding.y;
}

}  // namespace karvelo::window
