#pragma once
// What the widgets drew in the frame being made, recorded in test builds only (KARVELO_TEST_HOOKS):
// the screens' tests read these items instead of Dear ImGui's triangles.
#include <optional>
#include <string>
#include <vector>

#include "window/toolkit.h"
#include "window/widgets.h"

namespace karvelo::window {

enum class Drawn { Label, Field, Button, Spinner };

struct DrawnItem {
  Drawn kind = Drawn::Label;
  std::string text;  // as drawn; a field's hint while it is empty
  Face face = Face::Sans;
  float size = 0;                  // logical points of the font drawn with
  Rgb colour;                      // the text's colour as drawn
  std::optional<Rgb> fill;         // the fill the screen asked for
  std::optional<Rgb> background;   // a button's background as drawn (hovered or pressed included)
  bool enabled = true;
  float x = 0, y = 0, width = 0, height = 0;  // pixels, from the window's top left
};

#ifdef KARVELO_TEST_HOOKS
// The items of the current (or last) frame, in drawing order; emptied when the panel begins.
const std::vector<DrawnItem>& drawn_items();
#endif

}  // namespace karvelo::window
