#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

TFuzzInput SplitMode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

Text FromUtf16Bytes(std::string_view bytes) {
  Text text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  return text;
}

std::int64_t ReferenceByteCount(const Text& text) {
  // strtoll stops at a NUL as ReadByteCount stops at any non-digit; 0x80
  // stands for every code unit beyond ASCII (no blank, no digit in the C locale).
  std::string bytes;
  bytes.reserve(text.size());
  for (const char16_t unit : text) bytes += unit < 0x80 ? static_cast<char>(unit) : '\x80';
  return std::strtoll(bytes.c_str(), nullptr, 10);
}

std::string Quote(const Text& text) {
  std::string out;
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return "\"" + out + "\"";
}

void Require(bool condition, const std::string& message) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", message.c_str());
  std::abort();
}
