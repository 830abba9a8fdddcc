#include "platform/file_lock.h"

#include <windows.h>

#include "platform/filesystem.h"
#include "platform/wide_text_win32.h"

namespace {

constexpr DWORD MAX_RECORD_BYTES = 256;
// Windows locks are mandatory: the locked byte lies far beyond the record,
// so that others can still read it while the lock is held.
constexpr DWORD LOCKED_OFFSET_HIGH = 0x40000000;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A link is opened as itself, never followed.
constexpr DWORD OPEN_FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A regular file on disk with no other name.
bool IsOwnFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
         info.nNumberOfLinks == 1;
}

// The lock file, for reading and writing when this user may write it and
// else for reading (the lock needs no more); INVALID_HANDLE_VALUE when it
// cannot be opened or is no file of its own.
// inTheWay tells whether something else stands there that a new file in
// its place would mend.
HANDLE OpenLockFile(const Text& path, bool& inTheWay) {
  inTheWay = false;
  const std::wstring wide = ToWide(path);
  // Not inheritable (no security attributes): a started client never holds it.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS, OPEN_FLAGS,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    file = CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, OPEN_FLAGS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A folder cannot be opened as a file; a regular file that fails is not in the way.
    const DWORD error = GetLastError();
    inTheWay = GetPathType(path) != TPathType::FILE && GetPathType(path) != TPathType::NONE;
    SetLastError(error);
    return file;
  }
  if (IsOwnFile(file)) return file;
  CloseHandle(file);
  inTheWay = true;
  SetLastError(ERROR_ALREADY_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// Removes what stands at the path: a folder with everything in it, anything
// else by its name only (a second name leaves its file as it is).
void RemoveInTheWay(const Text& path) {
  if (GetPathType(path) == TPathType::FOLDER) {
    DeleteTree(path);
  } else {
    DeleteFileW(ToWide(path).c_str());
  }
}

std::string ReadRecordOf(HANDLE file) {
  std::string record(MAX_RECORD_BYTES, '\0');
  OVERLAPPED at{};
  DWORD read = 0;
  if (!ReadFile(file, record.data(), MAX_RECORD_BYTES, &read, &at)) read = 0;
  record.resize(read);
  return record;
}

}  // namespace

TFileLock::~TFileLock() { Close(); }

void TFileLock::Close() {
  if (_handle != -1) CloseHandle(AsHandle(_handle));
  _handle = -1;
  _held = false;
}

bool TFileLock::Open(const Text& path) {
  bool inTheWay = false;
  HANDLE file = OpenLockFile(path, inTheWay);
  if (file == INVALID_HANDLE_VALUE && inTheWay) {
    RemoveInTheWay(path);
    file = OpenLockFile(path, inTheWay);
  }
  if (file == INVALID_HANDLE_VALUE) {
    _failure = "Windows error " + std::to_string(GetLastError());
    return false;
  }
  Close();
  _handle = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool TFileLock::TryLock() {
  if (_held || _handle == -1) return _held;
  OVERLAPPED at{};
  at.OffsetHigh = LOCKED_OFFSET_HIGH;
  _held = LockFileEx(AsHandle(_handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  return _held;
}

std::string TFileLock::ReadRecord() const { return _handle == -1 ? "" : ReadRecordOf(AsHandle(_handle)); }

std::string TFileLock::ReadRecordAt(const Text& path) {
  const HANDLE file =
      CreateFileW(ToWide(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, OPEN_FLAGS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  std::string record = IsOwnFile(file) ? ReadRecordOf(file) : "";
  CloseHandle(file);
  return record;
}

void TFileLock::WriteRecord(const std::string& record) {
  if (_handle == -1) return;
  OVERLAPPED at{};
  DWORD written = 0;
  if (!WriteFile(AsHandle(_handle), record.data(), static_cast<DWORD>(record.size()), &written, &at) ||
      written != record.size())
    return;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(record.size());
  if (SetFilePointerEx(AsHandle(_handle), end, nullptr, FILE_BEGIN)) SetEndOfFile(AsHandle(_handle));
}
