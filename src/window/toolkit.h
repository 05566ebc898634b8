#pragma once
// Dear ImGui as the program uses it, the same under every shell: settings, embedded fonts, scale.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct ImFont;

namespace karvelo::window {

enum class Face { Sans, SansBold, Mono };

// The theme's sizes, in logical points.
inline constexpr float BODY_SIZE = 15;
inline constexpr float SMALL_SIZE = 12;
inline constexpr float HEADING_SIZE = 20;
inline constexpr float MONO_SIZE = 15;

// Characters one font may gain beyond its first set; further new ones show as U+FFFD.
inline constexpr std::size_t MAX_GROWN_GLYPHS = 1024;

// After ImGui::CreateContext, before the renderer is made: nothing saved between runs, no text cursor
// blink (it would cost frames on an idle screen), keyboard navigation, the fonts the screens draw at
// `content_scale`, and every size of the style scaled by it.
void setup_imgui(float content_scale);

// The font atlas holds only the glyphs drawn so far and grows with the texts drawn. Every shell calls
// prepare_fonts before each ImGui::NewFrame: before the first frame, and whenever the last frame's texts
// brought characters that the atlas lacks, it rebuilds the atlas and calls `upload`, which must (re)make
// the renderer's font texture from it; the atlas's pixels are freed afterwards. After each frame,
// fonts_pending tells whether such characters are waiting, so that the shell makes another frame soon.
void prepare_fonts(const std::function<void()>& upload);
bool fonts_pending();

// The window moved to a monitor of another scale: the fonts are built anew (with every glyph gained so
// far) and every size of the style is the unscaled one times `content_scale`; the colours stay. The
// next prepare_fonts uploads the atlas again.
void rescale_imgui(float content_scale);

// The content scale given to setup_imgui or rescale_imgui.
float content_scale();

// A logical length in pixels.
float scaled(float logical);

// The font of that face nearest to `size` logical points among those built.
ImFont* font(Face face, float size);

// `text` as `font` can show it: a character that no glyph of the font's face stands for (or beyond
// what the atlas may grow by) becomes U+FFFD; the others that the atlas lacks are added for the next
// frame. Call only with texts already cut to what the window shows.
std::u32string displayable(ImFont* font, std::u32string_view text);

}  // namespace karvelo::window
