/*
 * Turns the bytes of embedded resources into Text and TPicture values. The two loaders look a name
 * up with FindResource and hand the bytes to the decoders, which work on any span. Text is sorted
 * by its byte-order mark, then by whether it is valid UTF-8. Pictures go through libpng, whose
 * errors jump back into DecodePng and come out as an empty optional.
 */
#include "gui/resources.h"

#include <png.h>

#include <cstring>
#include <string_view>

#include "resources/resources_data.h"

namespace {

std::string_view AsChars(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Two bytes make one code unit: 41 00 gives 0x0041 with bigEndian false, 00 41 gives the same with
// it true. An odd last byte is dropped.
Text FromUtf16(std::string_view bytes, bool bigEndian) {
  Text text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text += static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
  }
  return text;
}

// Valid UTF-8 survives the round trip unchanged; invalid sequences come back
// as U+FFFD and so differ.
bool IsValidUtf8(std::string_view bytes) { return ToUtf8(FromUtf8(bytes)) == bytes; }

struct TPngSource {
  std::span<const unsigned char> bytes;
  std::size_t offset = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<TPngSource*>(png_get_io_ptr(png));
  // offset never passes the size, so the subtraction cannot wrap. png_error does not return, so
  // the copy runs only when enough bytes are left.
  if (length > source->bytes.size() - source->offset) png_error(png, "truncated PNG");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

// A damaged picture only means no picture: nothing is printed.
void FailSilently(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void IgnoreWarning(png_structp, png_const_charp) {}

// Decodes into picture; false on any libpng error. Kept free of C++ objects
// with destructors between setjmp and the calls that may longjmp.
bool DecodePng(TPngSource& source, TPicture& picture, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, FailSilently, IgnoreWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, ReadFromMemory);
  png_read_info(png, info);

  // Whatever the file holds becomes 8-bit RGB.
  const png_byte colorType = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Applies the conversions requested above to info, so the row size checked below is the
  // converted one.
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3) png_error(png, "unexpected row size");
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  rows.resize(height);
  // The row pointers reach into picture.rgb, which must keep its size until the image is read.
  // With a width of 2, row 1 starts at byte 6.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.rgb.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, rows.data());
  // Reads on past the pixels, so a file cut off after them fails too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Text DecodeResourceText(std::span<const unsigned char> bytes) {
  const std::string_view chars = AsChars(bytes);
  // A mark settles the encoding without a validity check and is cut off; unmarked bytes are tried
  // as UTF-8 before falling back to FromBytes.
  if (chars.starts_with("\xEF\xBB\xBF")) return FromUtf8(chars.substr(3));
  if (chars.starts_with("\xFF\xFE")) return FromUtf16(chars.substr(2), false);
  if (chars.starts_with("\xFE\xFF")) return FromUtf16(chars.substr(2), true);
  if (IsValidUtf8(chars)) return FromUtf8(chars);
  return FromBytes(chars);
}

std::optional<TPicture> DecodePngPicture(std::span<const unsigned char> bytes) {
  TPngSource source{bytes};
  TPicture picture;
  std::vector<png_bytep> rows;
  // A failed decode may leave picture half filled, so it is returned only on success.
  if (!DecodePng(source, picture, rows)) return std::nullopt;
  return picture;
}

Text LoadResourceText(const char* name) {
  const auto bytes = FindResource(name);
  return bytes ? DecodeResourceText(*bytes) : Text();
}

std::optional<TPicture> LoadResourcePicture(const char* name) {
  const auto bytes = FindResource(name);
  return bytes ? DecodePngPicture(*bytes) : std::nullopt;
}
