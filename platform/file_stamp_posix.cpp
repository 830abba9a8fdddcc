/*
 * Takes a file's stamp from a single lstat and converts the present time with the same function,
 * so the two compare directly.
 */
#include <sys/stat.h>

#include <ctime>

#include "platform/file_stamp.h"

namespace {

// Ticks since 1970, remainder cut off: 2 s and 350 ns give 20000003.
std::int64_t Ticks(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * FILE_CLOCK_TICKS_PER_SECOND + time.tv_nsec / 100;
}

}  // namespace

std::int64_t FileClockNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Ticks(now);
}

std::optional<TFileStamp> GetFileStamp(const Text& path) {
  struct stat info {};
  if (lstat(ToPathBytes(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return TFileStamp{static_cast<std::int64_t>(info.st_size),
                    Ticks(info.st_mtim),
                    static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
