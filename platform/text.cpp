#include "platform/text.h"

std::string ToLowBytes(std::u16string_view text) {
  std::string bytes(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  return bytes;
}

Text FromBytes(std::string_view bytes) {
  Text text(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
  return text;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(Text& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;
// A byte that is not part of valid UTF-8 (0x80 to 0xFF) as the lone low
// surrogate U+DC80 to U+DCFF: no valid UTF-8 decodes to one, and its low
// eight bits are the byte itself.
constexpr char32_t ESCAPE_BASE = 0xDC00;
constexpr char32_t FIRST_ESCAPED_BYTE = ESCAPE_BASE + 0x80;
constexpr char32_t LAST_ESCAPED_BYTE = ESCAPE_BASE + 0xFF;

// Lone surrogates: the escaped bytes of a path text, or else U+FFFD.
std::string EncodeUtf8(std::u16string_view text, bool restoreEscapedBytes) {
  // Names and paths are mostly ASCII: that leading run is copied in one go.
  std::size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
  if (ascii == text.size()) return out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = ascii; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (restoreEscapedBytes && unit >= FIRST_ESCAPED_BYTE && unit <= LAST_ESCAPED_BYTE) {
      out += static_cast<char>(unit - ESCAPE_BASE);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, REPLACEMENT);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

// A byte that starts no valid sequence becomes U+FFFD, or its escape.
Text DecodeUtf8(std::string_view utf8, bool escapeInvalidBytes) {
  static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
  // Names and paths are mostly ASCII: that leading run is copied in one go.
  std::size_t i = 0;
  while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
  Text out(i, u'\0');
  for (std::size_t k = 0; k < i; ++k) out[k] = static_cast<unsigned char>(utf8[k]);
  if (i == utf8.size()) return out;
  out.reserve(utf8.size());
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int extra = lead < 0x80                ? 0
                      : (lead & 0xE0) == 0xC0 ? 1
                      : (lead & 0xF0) == 0xE0 ? 2
                      : (lead & 0xF8) == 0xF0 ? 3
                                              : -1;
    bool valid = extra >= 0 && i + extra < utf8.size();
    char32_t cp = valid ? (extra == 0 ? lead : lead & (0x3F >> extra)) : 0;
    for (int k = 1; valid && k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      valid = (cont & 0xC0) == 0x80;
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (!valid || cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Only bytes 0x80 to 0xFF can be invalid.
      AppendUtf16(out, escapeInvalidBytes ? ESCAPE_BASE + lead : REPLACEMENT);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) { return EncodeUtf8(text, false); }
Text FromUtf8(std::string_view utf8) { return DecodeUtf8(utf8, false); }

std::string ToPathBytes(std::u16string_view text) { return EncodeUtf8(text, true); }
Text FromPathBytes(std::string_view bytes) { return DecodeUtf8(bytes, true); }

Text ToText(std::int64_t value) {
  const std::string digits = std::to_string(value);
  return Text(digits.begin(), digits.end());
}
