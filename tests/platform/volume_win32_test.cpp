#include "platform/volume.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

std::int64_t SystemFreeBytes(const wchar_t* volume) {
  ULARGE_INTEGER available{}, total{}, totalFree{};
  if (!GetDiskFreeSpaceExW(volume, &available, &total, &totalFree)) return -1;
  return static_cast<std::int64_t>(totalFree.QuadPart);
}

}  // namespace

// The whole free space of the volume (GetDiskFreeSpaceExW's third result),
// for a drive root as the launcher gives it and for the bare "/".
TEST(VolumeWin32Test, FreeBytesOfTheVolumePath) {
  constexpr std::int64_t SLACK = 64LL << 20;  // other programs write meanwhile
  for (const auto& [volume, wide] : {std::pair{Text(u"C:/"), L"C:/"}, std::pair{Text(u"/"), L"/"}}) {
    const std::int64_t expected = SystemFreeBytes(wide);
    ASSERT_GT(expected, 0);
    EXPECT_NEAR(static_cast<double>(GetVolumeFreeBytes(volume)), static_cast<double>(expected),
                static_cast<double>(SLACK));
  }
}

TEST(VolumeWin32Test, AFailedQueryCountsAsNothingFree) {
  EXPECT_EQ(GetVolumeFreeBytes(u"no such volume:/"), 0);
}
