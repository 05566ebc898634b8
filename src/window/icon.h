#pragma once
// The window icon: the embedded PNG decoded into RGBA pixels.
#include <optional>
#include <span>

#include "window/shell.h"

namespace karvelo::window {

// 8-bit RGBA pixels of a PNG image, or nothing when it does not decode.
std::optional<IconImage> decode_png(std::span<const unsigned char> png);

// The embedded 256-pixel icon, decoded.
std::optional<IconImage> window_icon();

}  // namespace karvelo::window
