#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/filesystem.h"
#include "platform/zip_file_io.h"
#include "platform/zip_reader_platform.h"

// The POSIX side of the zip reader: the archive is read through positioned
// reads of one descriptor, folders are entered by descriptor without
// following links, and a file keeps the rwx bits its entry carries.

namespace {

// Owns one file descriptor.
class TFd {
 public:
  explicit TFd(int fd = -1) : _fd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd& operator=(TFd&& other) noexcept {
    Reset();
    std::swap(_fd, other._fd);
    return *this;
  }
  int Get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  // Closes now; false when the close reports an error (a failed delayed write).
  bool Reset() {
    const bool closed = _fd < 0 || close(_fd) == 0;
    _fd = -1;
    return closed;
  }

 private:
  int _fd;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

TFd OpenRoot(const Text& root) {
  if (root.empty()) return TFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  CreateFolders(root);
  return TFd(open(ToPathBytes(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Creates (when missing) and enters one folder; a link or a non-folder
// there gives no descriptor.
TFd EnterFolder(int parent, const Text& name) {
  const std::string bytes = ToPathBytes(name);
  mkdirat(parent, bytes.c_str(), 0777);
  return TFd(openat(parent, bytes.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool WriteEntryFile(int folder, const TEntryFile& entry) {
  const std::string fileName = ToPathBytes(entry.name);
  const auto create = [&] {
    return TFd(openat(folder, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      entry.unixMode ? 0600 : 0666));
  };
  TFd file = create();
  // An existing file (or link) is removed rather than written into, so that
  // neither a link nor a second hard link to it carries the content elsewhere.
  if (!file && errno == EEXIST) {
    struct stat existing {};
    if (fstatat(folder, fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(existing.st_mode) ||
        unlinkat(folder, fileName.c_str(), 0) != 0)
      return false;
    file = create();
  }
  if (!file) return false;

  bool written = entry.copy([&](const char* data, std::size_t size) { return WriteAll(file.Get(), data, size); });
  // Read, write and execute bits only: never setuid, setgid or sticky.
  if (written && entry.unixMode) written = fchmod(file.Get(), entry.unixMode & 0777) == 0;
  if (written) {
    const timespec modified{entry.modified, 0};
    const timespec times[2] = {modified, modified};
    futimens(file.Get(), times);
  }
  written = file.Reset() && written;
  // A partly written file must not pass for a complete one.
  if (!written) unlinkat(folder, fileName.c_str(), 0);
  return written;
}

}  // namespace

unzFile OpenArchive(const Text& path) {
  zlib_filefunc64_def functions{};
  FillPositionedFileFunctions(functions);
  return unzOpen2_64(ToPathBytes(path).c_str(), &functions);
}

// The folders of the last entry are kept open: entries come sorted by name,
// so the next one mostly goes to the same folder, which then needs no
// creating and entering again. Each was entered without following a link,
// so the descriptors stay as safe as a fresh walk.
struct TEntryWriter::Impl {
  Text openRoot;
  TFd rootFolder;
  std::vector<std::pair<Text, TFd>> openFolders;

  // The descriptor of root/names..., creating what is missing; -1 when a
  // link or a non-folder is in the way.
  int EnterFolders(const Text& root, const std::vector<Text>& names);
};

int TEntryWriter::Impl::EnterFolders(const Text& root, const std::vector<Text>& names) {
  if (!rootFolder || root != openRoot) {
    openFolders.clear();
    rootFolder = OpenRoot(root);
    openRoot = root;
    if (!rootFolder) return -1;
  }
  std::size_t kept = 0;
  while (kept < openFolders.size() && kept < names.size() && openFolders[kept].first == names[kept]) ++kept;
  openFolders.resize(kept);
  for (std::size_t i = kept; i < names.size(); ++i) {
    TFd folder = EnterFolder(openFolders.empty() ? rootFolder.Get() : openFolders.back().second.Get(), names[i]);
    if (!folder) return -1;
    openFolders.emplace_back(names[i], std::move(folder));
  }
  return openFolders.empty() ? rootFolder.Get() : openFolders.back().second.Get();
}

TEntryWriter::TEntryWriter() : _impl(std::make_unique<Impl>()) {}

TEntryWriter::~TEntryWriter() = default;

bool TEntryWriter::Write(const Text& root, const std::vector<Text>& folders, const TEntryFile* file) {
  // A kept folder may have been removed since the last entry: a failure
  // through kept folders is tried once more with a fresh walk.
  for (bool reused = _impl->rootFolder && root == _impl->openRoot;; reused = false) {
    const int folder = _impl->EnterFolders(root, folders);
    if (folder >= 0 && (!file || WriteEntryFile(folder, *file))) return true;
    if (!reused) return false;
    Forget();
  }
}

void TEntryWriter::Forget() {
  _impl->openFolders.clear();
  _impl->rootFolder.Reset();
  _impl->openRoot.clear();
}
