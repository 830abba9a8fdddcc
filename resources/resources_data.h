#pragma once
// The files compiled into the program, found by name.

#include <optional>
#include <span>
#include <string_view>

// The bytes of the embedded file with that name, or none.
std::optional<std::span<const unsigned char>> FindResource(std::string_view name);
