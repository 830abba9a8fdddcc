#include "platform/sha256.h"

#include <cstdio>

#include "platform/filesystem.h"

namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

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

std::optional<TSha256Digest> ParseSha256(std::u16string_view hex) {
  TSha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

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
