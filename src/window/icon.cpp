/*
 * Turns PNG bytes, the embedded icon's included, into an image that owns its pixels, or into
 * nothing when a check or the decoder fails.
 */
#include "window/icon.h"

#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "window/embedded.h"

namespace karvelo::window {

std::optional<IconImage> decode_png(std::span<const unsigned char> png) {
  static constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The signature comparison reads eight bytes, and the decoder takes the size as an int.
  if (png.size() < sizeof SIGNATURE || png.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // The decoder reads other formats too; the icon is a PNG or nothing.
  if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), png.begin())) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  // The final 4 forces four channels whatever the file holds; the copy's size below relies on it.
  unsigned char* pixels =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  IconImage image{width, height, {}};
  image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return image;
}

std::optional<IconImage> window_icon() { return decode_png(embedded::window_icon_png()); }

}  // namespace karvelo::window
