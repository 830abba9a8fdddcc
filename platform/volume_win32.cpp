#include "platform/volume.h"

#include <windows.h>

#include "platform/wide_text_win32.h"

std::int64_t GetVolumeFreeBytes(const Text& volumePath) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER totalFree{};
  // The third result: every free byte on the volume, not only the caller's share.
  if (!GetDiskFreeSpaceExW(ToWide(volumePath).c_str(), &available, &total, &totalFree)) return 0;
  return static_cast<std::int64_t>(totalFree.QuadPart);
}
