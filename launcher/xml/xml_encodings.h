#pragma once
// The encodings a version document or config.xml may declare, the same on
// every build: UTF-8, UTF-16, US-ASCII, ISO-8859-1 to -16 (not -12),
// windows-1250 to -1258 (also as cp1250 to cp1258), KOI8-R and KOI8-U. The
// Windows libxml2 has no iconv and lacks the windows-125x and KOI8 ones; the
// Linux one reads many more through iconv, and those are refused.

#include <libxml/tree.h>

// Gives libxml2 a decoder for each single-byte encoding of the set it does
// not read by itself. Once; every call after the first does nothing.
void RegisterXmlEncodings();

// Whether the encoding a parsed document declared is in the set; true when
// it declared none.
bool IsReadEncoding(const xmlChar* declared);
