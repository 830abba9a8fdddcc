#include "platform/volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Other programs write to the disk meanwhile; free space is compared loosely.
constexpr std::int64_t TOLERANCE = 256LL * 1024 * 1024;

std::int64_t FreeBytes(const fs::path& path) { return static_cast<std::int64_t>(fs::space(path).free); }

TEST(VolumeTest, BareSlashMeansTheVolumeOfTheCurrentDirectory) {
  // /proc has no free blocks at all, unlike the root volume.
  ASSERT_GT(FreeBytes("/"), 0);
  TCurrentDirGuard inProc("/proc");
  EXPECT_EQ(GetVolumeFreeBytes(u"/"), 0);
}

TEST(VolumeTest, CountsAllFreeBytesOfTheVolume) {
  TTempFolder temp;
  TCurrentDirGuard inTemp(temp.Path());
  EXPECT_LE(std::llabs(GetVolumeFreeBytes(u"/") - FreeBytes(temp.Path())), TOLERANCE);
  EXPECT_LE(std::llabs(GetVolumeFreeBytes(FromUtf8(temp.Path().string())) - FreeBytes(temp.Path())), TOLERANCE);
}

TEST(VolumeTest, FailedQueryGivesZero) {
  EXPECT_EQ(GetVolumeFreeBytes(u"/no/such/volume/here"), 0);
  EXPECT_EQ(GetVolumeFreeBytes(u""), 0);
}

}  // namespace
