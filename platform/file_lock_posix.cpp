#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_RECORD_BYTES = 256;

}  // namespace

TFileLock::~TFileLock() { Close(); }

void TFileLock::Close() {
  if (_handle >= 0) close(static_cast<int>(_handle));
  _handle = -1;
  _held = false;
}

bool TFileLock::Open(const Text& path) {
  const int descriptor = open(ToPathBytes(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (descriptor < 0) return false;
  Close();
  _handle = descriptor;
  return true;
}

bool TFileLock::TryLock() {
  if (!_held && _handle >= 0) _held = flock(static_cast<int>(_handle), LOCK_EX | LOCK_NB) == 0;
  return _held;
}

std::string TFileLock::ReadRecord() const {
  if (_handle < 0) return "";
  std::string record(MAX_RECORD_BYTES, '\0');
  const ssize_t read = pread(static_cast<int>(_handle), record.data(), record.size(), 0);
  record.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return record;
}

void TFileLock::WriteRecord(const std::string& record) {
  if (_handle < 0) return;
  const int descriptor = static_cast<int>(_handle);
  if (pwrite(descriptor, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    (void)ftruncate(descriptor, static_cast<off_t>(record.size()));
}
