#pragma once
// One text type for the whole code base: a sequence of UTF-16 code units.
// Every byte boundary converts explicitly with one of the functions below.

#include <cstdint>
#include <string>
#include <string_view>

using Text = std::u16string;

// Each code unit becomes one byte: its low eight bits (log file, config.xml,
// URLs, syslog datagrams).
std::string ToLowBytes(std::u16string_view text);

// Each byte becomes one character with the same code, 0 to 255 (HTTP bodies).
Text FromBytes(std::string_view bytes);

// UTF-8 to and from libxml2, the console and file-system paths. Invalid
// input bytes become U+FFFD; unpaired surrogates are written as U+FFFD.
std::string ToUtf8(std::u16string_view text);
Text FromUtf8(std::string_view utf8);

// Decimal text of a number, with a leading "-" when negative.
Text ToText(std::int64_t value);
