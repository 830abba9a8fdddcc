#pragma once
// The version document of the latest release: fetched, logged and parsed.

#include <cstdint>
#include <libxml/tree.h>

#include <string_view>

#include "platform/text.h"

// The parsed document, or none (after its error lines). An empty or failed
// version text, or an empty answer, ends the program after its message box.
xmlDocPtr GetVersionDocument();

// Parses a body as it arrived, read one character per byte: a leading UTF-8
// byte order mark is dropped, the rest is encoded as UTF-8 (each byte of
// 0x80 and above becomes the character of that code) and parsed in memory.
xmlDocPtr ParseVersionBytes(std::string_view body);

// A decimal byte count: leading white space, one optional sign, digits up to
// the first non-digit; 0 without digits. A count beyond the signed 64-bit
// range gives the nearest limit.
std::int64_t ReadByteCount(const Text& text);
