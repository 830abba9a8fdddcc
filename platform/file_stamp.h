#pragma once
// What tells, without reading a file, whether it may have changed since it
// was last looked at: its size, its modification time and which file it is
// on its volume. A file rewritten in place with the same size gets a new
// modification time; one put there by a rename or copy is another file.

#include <cstdint>
#include <optional>

#include "platform/text.h"

struct TFileStamp {
  std::int64_t size = 0;
  // In 100 ns ticks of the system's own calendar (see FileClockNow).
  std::int64_t modified = 0;
  // Device and inode on Linux; volume serial number and file index on Windows.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;

  bool operator==(const TFileStamp&) const = default;
};

inline constexpr std::int64_t FILE_CLOCK_TICKS_PER_SECOND = 10000000;

// The present time in the units and calendar of TFileStamp::modified.
std::int64_t FileClockNow();

// The stamp of a regular file at the path itself; none when nothing, a
// folder, a link or anything else is there (a link is never followed).
std::optional<TFileStamp> GetFileStamp(const Text& path);
