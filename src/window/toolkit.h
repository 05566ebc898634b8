#pragma once
// Dear ImGui as the program uses it, the same under every shell: settings, embedded fonts, scale.
struct ImFont;

namespace karvelo::window {

enum class Face { Sans, SansBold, Mono };

// The theme's sizes, in logical points.
inline constexpr float BODY_SIZE = 15;
inline constexpr float SMALL_SIZE = 12;
inline constexpr float HEADING_SIZE = 20;
inline constexpr float MONO_SIZE = 15;

// After ImGui::CreateContext, before the renderer is made: nothing saved between runs, no text cursor
// blink (it would cost frames on an idle screen), keyboard navigation, the fonts at `content_scale`,
// and every size of the style scaled by it.
void setup_imgui(float content_scale);

// The window moved to a monitor of another scale: the fonts are built anew and every size of the
// style is the unscaled one times `content_scale`; the colours stay. The renderer must then upload
// the font atlas again before the next frame.
void rescale_imgui(float content_scale);

// The content scale given to setup_imgui or rescale_imgui.
float content_scale();

// A logical length in pixels.
float scaled(float logical);

// The font of that face nearest to `size` logical points among those built.
ImFont* font(Face face, float size);

}  // namespace karvelo::window
