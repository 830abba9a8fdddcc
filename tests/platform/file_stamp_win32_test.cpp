#include "platform/file_stamp.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace {

FILETIME FileTimeOf(std::int64_t ticks) {
  return {static_cast<DWORD>(static_cast<std::uint64_t>(ticks)), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
}

// 2010-01-01 in 100 ns ticks since 1601, the file's last access in every case.
constexpr std::int64_t ACCESSED = 129067776000000000;

bool SetTimes(const std::filesystem::path& path, std::int64_t created, std::int64_t written) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME creation = FileTimeOf(created);
  const FILETIME lastAccess = FileTimeOf(ACCESSED);
  const FILETIME lastWrite = FileTimeOf(written);
  const bool set = SetFileTime(file, &creation, &lastAccess, &lastWrite) != 0;
  CloseHandle(file);
  return set;
}

// A jar rewritten in place at the same size keeps its creation time and
// gets a new last write time: the stamp's time is the last write time, so
// the record of checked jars does not trust the rewritten one. It is set
// apart from the other two times, both ways round. (Wine keeps no creation
// time of its own: it answers the last write time for it, so only Windows
// can tell the creation time from it.)
TEST(FileStampWin32Test, TheTimeIsTheLastWriteTime) {
  const TTempFolder folder;
  const std::filesystem::path path = folder.WriteFile("lib/a.jar", "classes");
  const std::int64_t year2001 = 126227808000000000;  // 2001-01-01, in 100 ns ticks since 1601
  const std::int64_t year2020 = 132223104000000000;  // 2020-01-01
  for (const auto& [created, written] : {std::pair{year2001, year2020}, std::pair{year2020, year2001 + 12345670}}) {
    SCOPED_TRACE(written);
    ASSERT_TRUE(SetTimes(path, created, written));
    const std::optional<TFileStamp> stamp = GetFileStamp(path.u16string());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->modified, written);
    EXPECT_EQ(stamp->size, 7);
  }
}

}  // namespace
