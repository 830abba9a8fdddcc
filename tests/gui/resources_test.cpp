/*
 * Checks the embedded resources and the two decoders behind them, one for text and one for PNG
 * pictures. The first tests load real resources by name and compare their known content, including
 * what an unknown name gives. The others feed small byte sequences straight to DecodeResourceText
 * and DecodePngPicture. Their PNG input is made on the spot by WritePng, so the pixels that went
 * in are known exactly, and damaged input is derived from a good file.
 */
#include "gui/resources.h"

#include <png.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A PNG written by libpng's simplified API in the given sample format.
std::vector<unsigned char> WritePng(int width, int height, png_uint_32 format, const void* pixels,
                                    const void* colormap = nullptr, int colormapEntries = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = colormapEntries;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only computes the size; the second writes into a buffer of
  // that size. The final resize trims it to the bytes really written.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<unsigned char> png(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels, 0, colormap));
  png.resize(size);
  return png;
}

}  // namespace

TEST(Resources, BuildNumberIsFifteenWithoutLineBreak) { EXPECT_EQ(LoadResourceText("ondaro.build"), u"15"); }

TEST(Resources, SplashIsA595By346RgbPicture) {
  const auto splash = LoadResourcePicture("splash.png");
  ASSERT_TRUE(splash);
  EXPECT_EQ(splash->width, 595);
  EXPECT_EQ(splash->height, 346);
  // Guards the indexing below: the last corner starts at (345 × 595 + 594) × 3 = 617607, just
  // inside the 617610 bytes.
  ASSERT_EQ(splash->rgb.size(), 595u * 346u * 3u);
  // A dark blue picture: blue dominates the corners.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{594, 0}, std::pair{0, 345}, std::pair{594, 345}}) {
    const unsigned char* pixel = &splash->rgb[(y * 595 + x) * 3];
    EXPECT_GT(pixel[2], pixel[0]) << x << "," << y;
    EXPECT_LT(pixel[0], 64) << x << "," << y;
  }
}

TEST(Resources, UnknownNamesGiveNothing) {
  EXPECT_EQ(LoadResourceText("missing.txt"), u"");
  EXPECT_FALSE(LoadResourcePicture("missing.png"));
  EXPECT_FALSE(LoadResourcePicture("ondaro.build"));  // there, but no PNG
}

TEST(ResourceText, DecodesUtf8AndByteOrderMarksElseOneBytePerCharacter) {
  struct TCase {
    std::string bytes;
    Text text;
  };
  // Literals are split where a digit follows an escape, since the digit would otherwise become
  // part of it. Entries with zero bytes give their length, because a plain C string would end at
  // the first zero.
  const TCase cases[] = {
      {"15", u"15"},
      {"", u""},
      {"caf\xC3\xA9", u"caf\u00E9"},               // valid UTF-8
      {"caf\xE9", u"caf\u00E9"},                   // Latin-1 byte: one character each
      {"\xC3\xA9\xE9", u"\u00C3\u00A9\u00E9"},     // valid start, invalid later: all bytes
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},     // an encoded surrogate is no UTF-8
      {"\xC0\xAF", u"\u00C0\u00AF"},               // overlong form
      {"\xEF\xBB\xBF" "15", u"15"},                // UTF-8 byte-order mark
      {std::string("\xFF\xFE" "1\0" "5\0", 6), u"15"},  // UTF-16 little-endian
      {std::string("\xFE\xFF\0" "1\0" "5", 6), u"15"},  // UTF-16 big-endian
      {std::string("\xFF\xFE\xAC\x20", 4), u"\u20AC"},
      {"\xF0\x9F\x8C\x8A", u"\U0001F30A"},         // four-byte UTF-8 becomes a surrogate pair
  };
  for (const TCase& c : cases) {
    const auto bytes = Bytes(c.bytes);
    EXPECT_EQ(DecodeResourceText(bytes), c.text) << c.bytes;
  }
}

TEST(PngPicture, EveryColourTypeBecomesEightBitRgb) {
  // Two pixels side by side in each format; the expected RGB of both.
  const unsigned char rgb[] = {10, 20, 30, 250, 240, 230};
  // Alpha is dropped, not blended: the first pixel is fully transparent and still has to come out
  // as 10, 20, 30.
  const unsigned char rgba[] = {10, 20, 30, 0, 250, 240, 230, 128};
  const unsigned char gray[] = {7, 200};
  const unsigned char grayAlpha[] = {7, 255, 200, 0};
  // Samples are scaled without gamma correction: 0x8000 becomes 128, where a conversion from
  // linear light to sRGB would give about 188.
  const unsigned short rgb16[] = {0, 0x8000, 0xFFFF, 0xFFFF, 0x0100, 0};
  // The indices run against the palette's order, so the first pixel must be entry 1 (90, 80, 70).
  // Copying the palette in order would fail.
  const unsigned char indices[] = {1, 0};
  const unsigned char palette[] = {1, 2, 3, 90, 80, 70};

  struct TCase {
    const char* name;
    std::vector<unsigned char> png;
    std::vector<unsigned char> expected;
  };
  const TCase cases[] = {
      {"rgb", WritePng(2, 1, PNG_FORMAT_RGB, rgb), {10, 20, 30, 250, 240, 230}},
      {"rgb+alpha", WritePng(2, 1, PNG_FORMAT_RGBA, rgba), {10, 20, 30, 250, 240, 230}},
      {"gray", WritePng(2, 1, PNG_FORMAT_GRAY, gray), {7, 7, 7, 200, 200, 200}},
      {"gray+alpha", WritePng(2, 1, PNG_FORMAT_GA, grayAlpha), {7, 7, 7, 200, 200, 200}},
      {"16-bit", WritePng(2, 1, PNG_FORMAT_LINEAR_RGB, rgb16), {0, 128, 255, 255, 1, 0}},
      {"palette", WritePng(2, 1, PNG_FORMAT_RGB_COLORMAP, indices, palette, 2), {90, 80, 70, 1, 2, 3}},
  };
  for (const TCase& c : cases) {
    const auto picture = DecodePngPicture(c.png);
    ASSERT_TRUE(picture) << c.name;
    EXPECT_EQ(picture->width, 2) << c.name;
    EXPECT_EQ(picture->height, 1) << c.name;
    EXPECT_EQ(picture->rgb, c.expected) << c.name;
  }
}

TEST(PngPicture, RowsComeTopToBottom) {
  const unsigned char rgb[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};  // 1 × 3
  const auto picture = DecodePngPicture(WritePng(1, 3, PNG_FORMAT_RGB, rgb));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->height, 3);
  // Each row has its own value, so a bottom-up decoder would give 3, 2, 1 and fail.
  EXPECT_EQ(picture->rgb, std::vector<unsigned char>(std::begin(rgb), std::end(rgb)));
}

TEST(PngPicture, DamagedDataGivesNoPicture) {
  const unsigned char rgb[] = {10, 20, 30, 250, 240, 230};
  const auto good = WritePng(2, 1, PNG_FORMAT_RGB, rgb);
  std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<unsigned char> corrupt = good;
  corrupt[corrupt.size() / 2 + 4] ^= 0xFF;  // inside the image data: checksum fails
  // The cases fail at different stages: no data, a wrong signature, a file cut in half, a bad
  // checksum, and the bare 8-byte signature with nothing after it.
  const std::vector<std::vector<unsigned char>> cases = {{}, Bytes("not a picture"), truncated, corrupt,
                                                         {good.begin(), good.begin() + 8}};
  for (const auto& bytes : cases) EXPECT_FALSE(DecodePngPicture(bytes)) << bytes.size();
}
