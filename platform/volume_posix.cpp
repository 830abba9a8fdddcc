#include "platform/volume.h"

#include <sys/statvfs.h>

std::int64_t GetVolumeFreeBytes(const Text& volumePath) {
  // A bare "/" names the volume of the current directory, as Windows reads it.
  const std::string path = volumePath == u"/" ? std::string(".") : ToPathBytes(volumePath);
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.f_bfree) * static_cast<std::int64_t>(info.f_frsize);
}
