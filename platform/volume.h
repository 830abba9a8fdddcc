#pragma once
// Volume queries. On Linux the bare volume path "/" means, as Windows reads
// it, the root of the volume that holds the current directory.

#include <cstdint>

#include "platform/text.h"

// All free bytes on the volume (not only the caller's share); 0 when the
// query fails.
std::int64_t GetVolumeFreeBytes(const Text& volumePath);
