#include <windows.h>

#include "platform/file_stamp.h"
#include "platform/wide_text_win32.h"

namespace {

std::uint64_t Joined(DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; }

}  // namespace

// The clock that the file system stamps modification times from, and which
// every Windows the manifest names has (the precise one came with Windows 8).
std::int64_t FileClockNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>(Joined(now.dwHighDateTime, now.dwLowDateTime));
}

std::optional<TFileStamp> GetFileStamp(const Text& path) {
  // The reparse point itself is opened, never what it leads to; no access
  // right is asked for, so a file open elsewhere still answers.
  HANDLE handle = CreateFileW(ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return std::nullopt;
  return TFileStamp{static_cast<std::int64_t>(Joined(info.nFileSizeHigh, info.nFileSizeLow)),
                    static_cast<std::int64_t>(Joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
                    info.dwVolumeSerialNumber, Joined(info.nFileIndexHigh, info.nFileIndexLow)};
}
