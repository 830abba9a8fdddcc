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

// UTF-8 to and from libxml2, the console and the GUI: always valid UTF-8.
// Invalid input bytes become U+FFFD; unpaired surrogates are written as
// U+FFFD.
std::string ToUtf8(std::u16string_view text);
Text FromUtf8(std::string_view utf8);

// File-system paths and command lines: UTF-8 where the bytes are valid UTF-8,
// and each other byte b as the lone surrogate U+DC00 + b, which converts back
// to b. Any byte string survives FromPathBytes then ToPathBytes unchanged; the
// log file (low eight bits) gets the same bytes, the GUI shows U+FFFD.
std::string ToPathBytes(std::u16string_view text);
Text FromPathBytes(std::string_view bytes);

// Decimal text of a number, with a leading "-" when negative.
Text ToText(std::int64_t value);
