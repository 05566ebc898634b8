#include "window/toolkit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "window/embedded.h"

namespace karvelo::window {

namespace {

// Latin with the Portuguese letters, the status line's "●" and the "…" of a shortened text: every
// character of the screens' own texts. Anything else comes with the texts that bring it.
constexpr std::u32string_view FIRST_GLYPHS = U"ÀÁÂÃÇÉÊÍÓÔÕÚàáâãçéêíóôõú●…";

struct BuiltFont {
  Face face = Face::Sans;
  float size = 0;
  ImFont* font = nullptr;
  std::set<ImWchar> glyphs;     // asked of the atlas: baked, or wanted by the next build
  std::set<ImWchar> built;      // those the last build was asked for
  std::size_t grown = 0;        // how many came with texts
  std::vector<ImWchar> ranges;  // what the last build was given; the atlas keeps pointing at it
};

std::vector<BuiltFont>& fonts() {
  static std::vector<BuiltFont> all;
  return all;
}

float g_scale = 1.0f;
bool g_ready = false;    // the atlas matches the glyph sets and its texture is up
bool g_pending = false;  // a glyph set grew since

// The faces and sizes the screens draw with; the first is the body font, the theme's default.
struct Wanted {
  Face face;
  float size;
};
constexpr Wanted WANTED[] = {
    {Face::Sans, BODY_SIZE}, {Face::Sans, SMALL_SIZE}, {Face::Sans, 16}, {Face::Sans, 17},
    {Face::SansBold, HEADING_SIZE}, {Face::Mono, 18}, {Face::Mono, 30},
};

std::span<const unsigned char> bytes_of(Face face) {
  switch (face) {
    case Face::Sans: return embedded::dejavu_sans();
    case Face::SansBold: return embedded::dejavu_sans_bold();
    case Face::Mono: return embedded::dejavu_sans_mono();
  }
  return embedded::dejavu_sans();
}

std::vector<ImWchar> ranges_of(const std::set<ImWchar>& glyphs) {
  std::vector<ImWchar> out;
  for (const ImWchar c : glyphs) {
    if (!out.empty() && out.back() + 1 == c)
      out.back() = c;
    else
      out.insert(out.end(), {c, c});
  }
  out.push_back(0);
  return out;
}

void build_atlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  for (BuiltFont& f : fonts()) {
    const auto data = bytes_of(f.face);
    f.built = f.glyphs;
    f.ranges = ranges_of(f.glyphs);
    ImFontConfig config;
    // Owned, so that the atlas does not copy the bytes for every size; then disowned at once, so that
    // it never frees them: they are the executable's own, and this one copy serves every rebuild.
    config.FontDataOwnedByAtlas = true;
    config.OversampleH = 2;
    // ImGui only reads the bytes; its interface is not const-correct.
    f.font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                         std::round(f.size * g_scale), &config, f.ranges.data());
    atlas->ConfigData.back().FontDataOwnedByAtlas = false;
  }
  atlas->Build();
  g_ready = false;  // the renderer's texture is the old one
}

}  // namespace

void setup_imgui(float content_scale) {
  g_scale = content_scale > 0 ? content_scale : 1.0f;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

  fonts().clear();
  for (const Wanted& w : WANTED) {
    BuiltFont f;
    f.face = w.face;
    f.size = w.size;
    for (ImWchar c = 0x20; c < 0x7F; ++c) f.glyphs.insert(c);
    for (const char32_t c : FIRST_GLYPHS) f.glyphs.insert(static_cast<ImWchar>(c));
    fonts().push_back(std::move(f));
  }
  g_pending = false;
  ImGui::GetStyle().ScaleAllSizes(g_scale);
  build_atlas();
}

void rescale_imgui(float content_scale) {
  const float scale = content_scale > 0 ? content_scale : 1.0f;
  if (scale == g_scale) return;
  // Sizes from the unscaled style, not from the scaled one: repeated moves must not drift.
  ImGuiStyle& style = ImGui::GetStyle();
  ImGuiStyle fresh;
  std::copy(std::begin(style.Colors), std::end(style.Colors), std::begin(fresh.Colors));
  fresh.ScaleAllSizes(scale);
  style = fresh;
  g_scale = scale;
  g_pending = false;
  build_atlas();
}

void prepare_fonts(const std::function<void()>& upload) {
  if (g_ready && !g_pending) return;
  if (g_pending) {
    g_pending = false;
    build_atlas();
  }
  upload();
  ImGui::GetIO().Fonts->ClearTexData();  // the texture has the pixels now
  g_ready = true;
}

bool fonts_pending() { return g_pending; }

float content_scale() { return g_scale; }

float scaled(float logical) { return logical * g_scale; }

ImFont* font(Face face, float size) {
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const BuiltFont& f : fonts()) {
    if (f.face != face) continue;
    const float d = std::fabs(f.size - size);
    if (best == nullptr || d < best_distance) {
      best = f.font;
      best_distance = d;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

std::u32string displayable(ImFont* font, std::u32string_view text) {
  BuiltFont* entry = nullptr;
  for (BuiltFont& f : fonts())
    if (f.font == font) entry = &f;
  std::u32string out(text);
  if (entry == nullptr) return out;
  // Whether `c` can be shown, once the atlas has what is wanted now. A character that was asked of
  // the last build and did not come has no glyph in the face. Dear ImGui's characters here are 16
  // bits wide: beyond U+FFFF nothing can be drawn. U+FFFD is wanted only once something needs it,
  // and it always gets its place.
  const auto showable = [&](char32_t c, bool counted) {
    if (c > 0xFFFF) return false;
    const auto w = static_cast<ImWchar>(c);
    if (entry->built.count(w) != 0) return entry->font->FindGlyphNoFallback(w) != nullptr;
    if (entry->glyphs.count(w) != 0) return true;  // comes with the next build
    if (counted && entry->grown >= MAX_GROWN_GLYPHS) return false;
    entry->glyphs.insert(w);
    if (counted) ++entry->grown;
    g_pending = true;
    return true;
  };
  for (char32_t& c : out) {
    if (c == U'\n' || showable(c, true)) continue;
    c = showable(U'\uFFFD', false) ? U'\uFFFD' : U'?';
  }
  return out;
}

}  // namespace karvelo::window
