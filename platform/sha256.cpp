#include "platform/sha256.h"

#include <cstdio>
#include <type_traits>

#include "platform/filesystem.h"

namespace {

// Each digit's value, -1 for anything else: a listed digest is parsed for
// every jar of a start.
constexpr auto HEX_VALUES = [] {
  std::array<signed char, 128> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<signed char>(10 + i);
  return values;
}();

int HexValue(char32_t c) { return c < HEX_VALUES.size() ? HEX_VALUES[c] : -1; }

// Large reads keep the system calls few; unbuffered, so no byte is copied
// through the stream's own buffer on its way to the hasher.
constexpr std::size_t READ_PIECE = 512 * 1024;

}  // namespace

std::optional<TSha256Digest> Sha256OfFile(const Text& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(OpenForReading(path), &std::fclose);
  if (!file) return std::nullopt;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const std::unique_ptr<unsigned char[]> piece(new unsigned char[READ_PIECE]);
  TSha256 hasher;
  std::size_t read = 0;
  while ((read = std::fread(piece.get(), 1, READ_PIECE, file.get())) > 0) hasher.Update(piece.get(), read);
  if (std::ferror(file.get())) return std::nullopt;
  return hasher.Finish();
}

namespace {

template <typename TChar>
std::optional<TSha256Digest> ParseHex(std::basic_string_view<TChar> hex) {
  TSha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(static_cast<std::make_unsigned_t<TChar>>(hex[2 * i]));
    const int low = HexValue(static_cast<std::make_unsigned_t<TChar>>(hex[2 * i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

}  // namespace

std::optional<TSha256Digest> ParseSha256(std::u16string_view hex) { return ParseHex(hex); }

std::optional<TSha256Digest> ParseSha256(std::string_view hex) { return ParseHex(hex); }

std::string Sha256Hex(const TSha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex += HEX[byte >> 4];
    hex += HEX[byte & 0xF];
  }
  return hex;
}
