// The icon: the committed images, the icon file the resource script takes, and the embedded one that
// the window decodes at start (a damaged one gives no icon).
#include "window/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/support.h"
#include "window/embedded.h"

namespace karvelo::window {
namespace {

const std::string RESOURCES = std::string(KARVELO_SOURCE_DIR) + "/resources/";
// In the order of the entries in the icon file, which the second test relies on when it uses the
// same index for both.
constexpr int SIZES[] = {16, 24, 32, 48, 64, 128, 256};

// PNG stores its numbers with the high byte first. The cast to unsigned char keeps a byte of 0x80
// or more from being widened as a negative number.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}
// Icon files store the low byte first, so the loop runs from the last byte down: 20 00 in hex
// gives 0x20, which is 32.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
// A view only: the string must outlive the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Icon, SevenCommittedImagesAreEightBitRgbaPngs) {
  for (int size : SIZES) {
    const std::string png = test::read_file(RESOURCES + "atrivo-" + std::to_string(size) + ".png");
    // 33 bytes are the signature (8) and the whole IHDR chunk (4 length, 4 type, 13 data, 4
    // checksum), so the fixed offsets below are within the file.
    ASSERT_GT(png.size(), 33u) << size;
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(size));
    EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(size));
    EXPECT_EQ(png[24], 8) << "bits per channel of " << size;
    EXPECT_EQ(png[25], 6) << "colour type (RGBA) of " << size;
    const auto image = decode_png(bytes(png));
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
    EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(size * size * 4));
    // Artwork, not an empty square: transparent corners, an opaque middle.
    EXPECT_EQ(image->rgba[3], 0) << size;
    // Byte offset of the centre pixel, row by row at four bytes each: for size 16 it is (8 * 16 +
    // 8) * 4 = 544, and its alpha is at 547.
    const std::size_t middle = (static_cast<std::size_t>(size / 2) * static_cast<std::size_t>(size) + static_cast<std::size_t>(size / 2)) * 4;
    EXPECT_EQ(image->rgba[middle + 3], 255) << size;
  }
}

TEST(Icon, IconFileHoldsTheSevenPngsInOrder) {
  const std::string ico = test::read_file(RESOURCES + "atrivo.ico");
  // A header of 6 bytes and seven directory entries of 16 make 118.
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(le(ico, 4, 2), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const int size = SIZES[i];
    // The directory has one byte for each edge, so 256 does not fit and is written as 0.
    const unsigned edge = size == 256 ? 0u : static_cast<unsigned>(size);
    EXPECT_EQ(le(ico, entry, 1), edge) << size;
    EXPECT_EQ(le(ico, entry + 1, 1), edge) << size;
    EXPECT_EQ(le(ico, entry + 2, 1), 0u) << "no palette";
    EXPECT_EQ(le(ico, entry + 4, 2), 1u) << "one plane";
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "bits per pixel";
    const std::uint32_t length = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    // Adding as size_t keeps a huge offset and length from wrapping round in 32 bits and passing
    // the check.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    // Byte for byte the committed PNG, so the icon file cannot fall behind the separate images
    // unnoticed.
    EXPECT_EQ(ico.substr(offset, length), test::read_file(RESOURCES + "atrivo-" + std::to_string(size) + ".png"))
        << "entry " << i;
  }
}

TEST(Icon, EmbeddedIconIsTheLargestImageAndDecodes) {
  const auto embedded_png = embedded::window_icon_png();
  const std::string committed = test::read_file(RESOURCES + "atrivo-256.png");
  // Compared as raw bytes before any decoding, so an embedded copy that differs from the committed
  // file fails here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(embedded_png.data()), embedded_png.size()), committed);
  const auto icon = window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
}

TEST(Icon, DamagedImageGivesNoIcon) {
  const std::string good = test::read_file(RESOURCES + "atrivo-32.png");
  std::string flipped = good;
  flipped[40] = static_cast<char>(flipped[40] ^ 0x5A);  // inside the compressed pixels
  std::string bad_signature = good;
  bad_signature[1] = 'X';
  // Nothing at all, a signature without chunks, a file cut in half, changed bytes and another
  // format: each must give no image, not a partly decoded one.
  const std::string cases[] = {
      "",
      good.substr(0, 8),
      good.substr(0, good.size() / 2),
      flipped,
      bad_signature,
      "BM this is not a PNG at all",
  };
  for (const auto& damaged : cases) EXPECT_FALSE(decode_png(bytes(damaged))) << damaged.size() << " bytes";
}

TEST(Icon, EmbeddedFontsAreTheDejaVuFaces) {
  for (const auto font : {embedded::dejavu_sans(), embedded::dejavu_sans_bold(), embedded::dejavu_sans_mono()}) {
    // Asserted first, since the checks below index the first four bytes.
    ASSERT_GT(font.size(), 100000u);
    // A TrueType file starts with version 1.0.
    EXPECT_EQ(font[0], 0);
    EXPECT_EQ(font[1], 1);
    EXPECT_EQ(font[2], 0);
    EXPECT_EQ(font[3], 0);
  }
}

}  // namespace
}  // namespace karvelo::window
