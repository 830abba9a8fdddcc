#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/filesystem.h"

namespace {

constexpr std::size_t MAX_RECORD_BYTES = 256;
// Replacing what is in the way is done by one launcher at a time, under a
// lock on the folder; another one holds that lock for a moment only, and a
// stranger holding it for good is waited for this long at most.
constexpr int FOLDER_GUARD_TRIES = 100;
constexpr auto FOLDER_GUARD_PAUSE = std::chrono::milliseconds(10);

// The lock file at the path, not followed when a link, opened without
// waiting (a pipe), for reading and writing when this user may write it and
// else for reading: flock needs no more. -1 when the path holds anything but
// a regular file with one name; inTheWay then tells whether a new file in
// its place would do.
int OpenLockFile(const std::string& path, bool& inTheWay) {
  inTheWay = false;
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int denied = errno;
    fd = open(path.c_str(), O_RDONLY | flags);
    // No file to read either: the folder refused the new one, and says why.
    if (fd < 0 && errno == ENOENT) errno = denied;
  }
  if (fd < 0) {
    // A link (ELOOP), a folder (EISDIR) or a pipe or device without a peer (ENXIO).
    inTheWay = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) return fd;
  close(fd);
  inTheWay = true;
  errno = EEXIST;
  return -1;
}

// Held while what is in the way is replaced, so that no launcher removes the
// new file another one has just made and locked.
class TFolderGuard {
 public:
  explicit TFolderGuard(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    _fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int tries = 0; _fd >= 0 && flock(_fd, LOCK_EX | LOCK_NB) != 0 && tries < FOLDER_GUARD_TRIES; ++tries)
      std::this_thread::sleep_for(FOLDER_GUARD_PAUSE);
  }
  ~TFolderGuard() {
    if (_fd >= 0) close(_fd);
  }
  TFolderGuard(const TFolderGuard&) = delete;
  TFolderGuard& operator=(const TFolderGuard&) = delete;

 private:
  int _fd;
};

// Removes what stands at the path: a folder with everything in it, anything
// else by its name only (a second name of a file elsewhere leaves that file
// as it is, its permissions too).
void RemoveInTheWay(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    DeleteTree(FromPathBytes(path));
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TFileLock::~TFileLock() { Close(); }

void TFileLock::Close() {
  if (_handle >= 0) close(static_cast<int>(_handle));
  _handle = -1;
  _held = false;
}

bool TFileLock::Open(const Text& path) {
  const std::string bytes = ToPathBytes(path);
  bool inTheWay = false;
  int descriptor = OpenLockFile(bytes, inTheWay);
  if (descriptor < 0 && inTheWay) {
    const TFolderGuard guard(bytes);
    // Another launcher may have put a file there meanwhile: that one serves.
    descriptor = OpenLockFile(bytes, inTheWay);
    if (descriptor < 0 && inTheWay) {
      RemoveInTheWay(bytes);
      descriptor = OpenLockFile(bytes, inTheWay);
    }
  }
  if (descriptor < 0) {
    _failure = std::strerror(errno);
    return false;
  }
  Close();
  _handle = descriptor;
  return true;
}

bool TFileLock::TryLock() {
  if (!_held && _handle >= 0) _held = flock(static_cast<int>(_handle), LOCK_EX | LOCK_NB) == 0;
  return _held;
}

namespace {

std::string ReadRecordOf(int descriptor) {
  std::string record(MAX_RECORD_BYTES, '\0');
  const ssize_t read = pread(descriptor, record.data(), record.size(), 0);
  record.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return record;
}

}  // namespace

std::string TFileLock::ReadRecord() const { return _handle < 0 ? "" : ReadRecordOf(static_cast<int>(_handle)); }

std::string TFileLock::ReadRecordAt(const Text& path) {
  const int descriptor = open(ToPathBytes(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return "";
  struct stat info {};
  const bool ours = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  std::string record = ours ? ReadRecordOf(descriptor) : "";
  close(descriptor);
  return record;
}

void TFileLock::WriteRecord(const std::string& record) {
  if (_handle < 0) return;
  const int descriptor = static_cast<int>(_handle);
  if (pwrite(descriptor, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    (void)ftruncate(descriptor, static_cast<off_t>(record.size()));
}
