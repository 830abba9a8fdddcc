#include "launcher/xml/xml_encodings.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <cstddef>
#include <mutex>
#include <utility>

#include "launcher/xml/xml_encoding_tables.h"

namespace {

// libxml2's decoder interface: as many whole characters as fit, with the
// bytes taken and written given back; -2 at a byte the encoding does not
// define.
template <std::size_t INDEX>
int DecodeSingleByte(unsigned char* out, int* outLength, const unsigned char* in, int* inLength) {
  const char16_t* high = SINGLE_BYTE_ENCODINGS[INDEX].high;
  int read = 0;
  int written = 0;
  int result = 0;
  for (; read < *inLength; ++read) {
    const unsigned char byte = in[read];
    const char16_t unit = byte < 0x80 ? byte : high[byte - 0x80];
    if (byte >= 0x80 && unit == 0) {
      result = -2;
      break;
    }
    const int size = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (written + size > *outLength) break;
    if (size == 1) {
      out[written++] = static_cast<unsigned char>(unit);
    } else if (size == 2) {
      out[written++] = static_cast<unsigned char>(0xC0 | (unit >> 6));
      out[written++] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    } else {
      out[written++] = static_cast<unsigned char>(0xE0 | (unit >> 12));
      out[written++] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
      out[written++] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    }
  }
  *inLength = read;
  *outLength = written;
  return result < 0 ? result : written;
}

// Whether libxml2 reads the encoding with a decoder of its own or one given
// to it, not through iconv (whose handlers have no decoder function).
bool HasOwnDecoder(const char* name) {
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name);
  if (!handler) return false;
  const bool own = handler->input != nullptr;
  xmlCharEncCloseFunc(handler);
  return own;
}

template <std::size_t... INDEX>
void RegisterMissing(std::index_sequence<INDEX...>) {
  const auto registerOne = [](const TSingleByteEncoding& encoding, xmlCharEncodingInputFunc decode) {
    // The table's names are literals, so their data ends with a NUL.
    if (!HasOwnDecoder(encoding.name.data())) xmlNewCharEncodingHandler(encoding.name.data(), decode, nullptr);
    if (!encoding.alias.empty()) xmlAddEncodingAlias(encoding.name.data(), encoding.alias.data());
  };
  (registerOne(SINGLE_BYTE_ENCODINGS[INDEX], DecodeSingleByte<INDEX>), ...);
}

}  // namespace

void RegisterXmlEncodings() {
  // Parses run on both threads; libxml2's handler list is not guarded.
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    RegisterMissing(std::make_index_sequence<std::size(SINGLE_BYTE_ENCODINGS)>());
  });
}

bool IsReadEncoding(const xmlChar* declared) {
  return !declared || HasOwnDecoder(reinterpret_cast<const char*>(declared));
}
