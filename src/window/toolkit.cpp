#include "window/toolkit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <vector>

#include "window/embedded.h"

namespace karvelo::window {

namespace {

struct BuiltFont {
  Face face;
  float size;
  ImFont* font;
};

std::vector<BuiltFont>& built() {
  static std::vector<BuiltFont> fonts;
  return fonts;
}

float g_scale = 1.0f;

// The sizes the screens draw with; the first is the body font, the theme's default.
struct Wanted {
  Face face;
  float size;
};
constexpr Wanted WANTED[] = {
    {Face::Sans, BODY_SIZE},      {Face::Sans, SMALL_SIZE}, {Face::Sans, 16},      {Face::Sans, 17},
    {Face::SansBold, HEADING_SIZE}, {Face::SansBold, BODY_SIZE}, {Face::Mono, MONO_SIZE}, {Face::Mono, 18},
    {Face::Mono, 30},
};

// Latin with the Portuguese letters, the general punctuation, and the status line's "●".
constexpr ImWchar GLYPHS[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x25CF, 0x25CF, 0xFFFD, 0xFFFD, 0};

std::span<const unsigned char> bytes_of(Face face) {
  switch (face) {
    case Face::Sans: return embedded::dejavu_sans();
    case Face::SansBold: return embedded::dejavu_sans_bold();
    case Face::Mono: return embedded::dejavu_sans_mono();
  }
  return embedded::dejavu_sans();
}

}  // namespace

namespace {

void build_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  built().clear();
  for (const Wanted& w : WANTED) {
    const auto data = bytes_of(w.face);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
    config.OversampleH = 2;
    // ImGui only reads the bytes; its interface is not const-correct.
    ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                               std::round(w.size * g_scale), &config, GLYPHS);
    built().push_back({w.face, w.size, f});
  }
}

}  // namespace

void setup_imgui(float content_scale) {
  g_scale = content_scale > 0 ? content_scale : 1.0f;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  build_fonts();
  ImGui::GetStyle().ScaleAllSizes(g_scale);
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
  build_fonts();
}

float content_scale() { return g_scale; }

float scaled(float logical) { return logical * g_scale; }

ImFont* font(Face face, float size) {
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const BuiltFont& f : built()) {
    if (f.face != face) continue;
    const float d = std::fabs(f.size - size);
    if (best == nullptr || d < best_distance) {
      best = f.font;
      best_distance = d;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

}  // namespace karvelo::window
