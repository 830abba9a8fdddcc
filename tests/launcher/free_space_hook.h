#pragma once
// Lets a test give the launcher a volume with little free space, without
// filling a disk: GetVolumeFreeBytes is wrapped at link time (--wrap with
// its mangled name, on both systems), and while a figure is set every call
// answers it.

#include <cstdint>
#include <optional>

// The free bytes every call answers; none set means the volume's own.
extern std::optional<std::int64_t> volumeFreeBytes;
