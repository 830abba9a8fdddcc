#include "platform/file_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace {

// Every byte a record could ever take, and more.
constexpr DWORD RECORD_SPAN = 64 * 1024;

// Windows byte locks are mandatory: a lock on a byte of the record would
// keep a waiting launcher from reading it, so that it could not tell
// whether the other one started the client. The lock lies beyond the
// record: while it is held another handle can lock every byte a record can
// take, though not the whole file, and reads the record.
TEST(FileLockWin32Test, TheLockHoldsNoByteOfTheRecord) {
  const TTempFolder folder;
  const std::filesystem::path path = folder.Path() / "bootstrap.lock";
  TFileLock holder;
  ASSERT_TRUE(holder.Open(path.u16string()));
  ASSERT_TRUE(holder.TryLock());
  holder.WriteRecord("41");

  const HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED record{};
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, RECORD_SPAN, 0, &record));
  UnlockFileEx(other, 0, RECORD_SPAN, 0, &record);
  OVERLAPPED whole{};
  EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
  std::string read(16, '\0');
  DWORD got = 0;
  OVERLAPPED start{};
  EXPECT_TRUE(ReadFile(other, read.data(), static_cast<DWORD>(read.size()), &got, &start));
  read.resize(got);
  EXPECT_EQ(read, "41");
  CloseHandle(other);
}

}  // namespace
