#pragma once
// The program's embedded resources, read by name.

#include <optional>
#include <span>

#include "gui/toolkit.h"

// The whole text of a resource: UTF-8 (or with a byte-order mark) is decoded,
// anything else is read one byte per character. "" for an unknown name.
Text LoadResourceText(const char* name);

// A PNG resource decoded with libpng; none when missing or undecodable.
std::optional<TPicture> LoadResourcePicture(const char* name);

// The decoding behind the two loaders, for any bytes.
Text DecodeResourceText(std::span<const unsigned char> bytes);
// Palette, grey, alpha and 16-bit images all become 8-bit RGB (alpha is
// dropped).
std::optional<TPicture> DecodePngPicture(std::span<const unsigned char> bytes);
