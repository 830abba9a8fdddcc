#include "platform/file_lock.h"

#include <windows.h>

#include "platform/wide_text_win32.h"

namespace {

constexpr DWORD MAX_RECORD_BYTES = 256;
// Windows locks are mandatory: the locked byte lies far beyond the record,
// so that others can still read it while the lock is held.
constexpr DWORD LOCKED_OFFSET_HIGH = 0x40000000;

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

TFileLock::~TFileLock() { Close(); }

void TFileLock::Close() {
  if (_handle != -1) CloseHandle(AsHandle(_handle));
  _handle = -1;
  _held = false;
}

bool TFileLock::Open(const Text& path) {
  // Not inheritable (no security attributes): a started client never holds it.
  const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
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

std::string TFileLock::ReadRecord() const {
  if (_handle == -1) return "";
  std::string record(MAX_RECORD_BYTES, '\0');
  OVERLAPPED at{};
  DWORD read = 0;
  if (!ReadFile(AsHandle(_handle), record.data(), MAX_RECORD_BYTES, &read, &at)) read = 0;
  record.resize(read);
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
