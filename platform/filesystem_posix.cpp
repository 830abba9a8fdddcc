#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

Text GetProgramPath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return Text();
    // A full buffer may mean a cut-off path: try again with more room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return FromPathBytes(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Text GetCurrentDir() {
  std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  return path ? FromPathBytes(path.get()) : Text();
}

bool SetCurrentDir(const Text& path) { return chdir(ToPathBytes(path).c_str()) == 0; }

std::int64_t GetFileSize(const Text& path) {
  struct stat info {};
  if (stat(ToPathBytes(path).c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool PathExists(const Text& path) {
  struct stat info {};
  return lstat(ToPathBytes(path).c_str(), &info) == 0;
}

bool FolderExists(const Text& path) {
  struct stat info {};
  return stat(ToPathBytes(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const Text& path) {
  struct stat info {};
  return stat(ToPathBytes(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TPathType GetPathType(const Text& path) {
  struct stat info {};
  if (lstat(ToPathBytes(path).c_str(), &info) != 0) return TPathType::NONE;
  if (S_ISREG(info.st_mode)) return TPathType::FILE;
  if (S_ISDIR(info.st_mode)) return TPathType::FOLDER;
  if (S_ISLNK(info.st_mode)) return TPathType::LINK;
  return TPathType::OTHER;
}

bool CreateFolder(const Text& path) {
  const std::string bytes = ToPathBytes(path);
  if (mkdir(bytes.c_str(), 0777) == 0) return true;
  struct stat info {};
  return errno == EEXIST && stat(bytes.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateFolders(const Text& path) {
  // Every prefix that ends before a "/" is a parent; each is created in turn.
  for (std::size_t slash = path.find(u'/', 1); slash != Text::npos; slash = path.find(u'/', slash + 1)) {
    if (path[slash - 1] != u'/') CreateFolder(path.substr(0, slash));
  }
  return CreateFolder(path);
}

bool DeleteFileForced(const Text& path) {
  const std::string bytes = ToPathBytes(path);
  struct stat info {};
  if (lstat(bytes.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISDIR(info.st_mode)) return false;
  if (S_ISREG(info.st_mode)) {
    // AT_SYMLINK_NOFOLLOW: should a link take the file's place meanwhile, its
    // target keeps its permissions.
    fchmodat(AT_FDCWD, bytes.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW);
  }
  unlink(bytes.c_str());
  return lstat(bytes.c_str(), &info) != 0 && errno == ENOENT;
}

bool IsFileInUse(const Text&) { return false; }

bool DeleteTree(const Text& path) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(ToPathBytes(path)), ignored);
  return !PathExists(path);
}

bool MovePath(const Text& from, const Text& to) { return std::rename(ToPathBytes(from).c_str(), ToPathBytes(to).c_str()) == 0; }

namespace {
struct TFolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};
}  // namespace

std::vector<Text> ListFolder(const Text& path) {
  std::vector<Text> names;
  std::unique_ptr<DIR, TFolderCloser> folder(opendir(ToPathBytes(path).c_str()));
  if (!folder) return names;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back(FromPathBytes(name));
  }
  return names;
}

std::FILE* OpenForReading(const Text& path) {
  // O_NONBLOCK: a named pipe without a writer would block the open for good.
  const int fd = open(ToPathBytes(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fcntl(fd, F_SETFL, 0) == 0) {
    if (std::FILE* stream = fdopen(fd, "rb")) return stream;
  }
  close(fd);
  return nullptr;
}

namespace {

// The regular file at the path when it has no other name; a link, a second
// name of a file elsewhere or a named pipe there is replaced by a new file,
// never written through. O_NONBLOCK keeps a pipe from blocking the open
// (ENXIO without a reader); O_NOFOLLOW makes a link fail with ELOOP. Any
// other failure (no such file to append to, no folder, no permission) fails.
std::FILE* OpenOwnFile(const Text& path, bool afresh) {
  const int access = afresh ? O_WRONLY | O_CREAT : O_RDWR;
  const int fd = open(ToPathBytes(path).c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno != ELOOP && errno != ENXIO) return nullptr;
  if (fd >= 0) {
    struct stat info {};
    const bool own = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
    if (own && fcntl(fd, F_SETFL, 0) == 0 && (afresh ? ftruncate(fd, 0) == 0 : lseek(fd, 0, SEEK_END) >= 0)) {
      if (std::FILE* stream = fdopen(fd, afresh ? "wb" : "r+b")) return stream;
    }
    close(fd);
  }
  return OpenNewFile(path);
}

}  // namespace

std::FILE* OpenForWriting(const Text& path) { return OpenOwnFile(path, true); }

std::FILE* OpenForAppending(const Text& path) { return OpenOwnFile(path, false); }

std::FILE* OpenNewFile(const Text& path) {
  const std::string bytes = ToPathBytes(path);
  struct stat info {};
  if (lstat(bytes.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || unlink(bytes.c_str()) != 0)) return nullptr;
  const int fd = open(bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "wb");
  if (!stream) close(fd);
  return stream;
}
