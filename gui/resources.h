#pragma once
// The program's embedded resources, read by name.

#include <optional>

#include "gui/toolkit.h"

// The whole text of a resource: UTF-8 (or with a byte-order mark) is decoded,
// anything else is read one byte per character. "" for an unknown name.
Text LoadResourceText(const char* name);

// A PNG resource decoded with libpng; none when missing or undecodable.
std::optional<TPicture> LoadResourcePicture(const char* name);
