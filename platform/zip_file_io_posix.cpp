/*
 * Serves minizip's reads from a regular file through pread and two 64 KiB windows. Opening
 * allocates the state that minizip hands back as the stream to the other callbacks, until closing
 * frees it. Seeking changes only the logical position, and reading advances it by the bytes
 * delivered. A read error stays recorded in the state, so that a short read can be told from the
 * end of the file.
 */
#include "platform/zip_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t BUFFER_SIZE = 64 * 1024;

// A window of the file: bytes [start, start + length).
struct TWindow {
  std::uint64_t start = 0;
  std::size_t length = 0;
  std::uint64_t lastUse = 0;
  std::vector<char> bytes;

  bool Holds(std::uint64_t position) const { return position >= start && position < start + length; }
};

struct TPositionedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  // Counts the pieces served from windows; a window's lastUse is its value at the latest one, so
  // the smaller lastUse marks the window to replace.
  std::uint64_t uses = 0;
  bool failed = false;
  // One window serves the central directory, the other the entries' data.
  std::array<TWindow, 2> windows;
};

// Reads up to size bytes at offset; fewer only at the end of the file.
std::size_t ReadAt(TPositionedFile& file, char* into, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(file.fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) file.failed = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Returns the window holding the position, or refills the less recently used one from there. After
// a failed read or at the end of the file the result may not hold the position, so the caller must
// check.
TWindow& WindowAt(TPositionedFile& file, std::uint64_t position) {
  for (TWindow& window : file.windows) {
    if (window.Holds(position)) return window;
  }
  TWindow& oldest = *std::min_element(file.windows.begin(), file.windows.end(),
                                      [](const TWindow& a, const TWindow& b) { return a.lastUse < b.lastUse; });
  oldest.bytes.resize(BUFFER_SIZE);
  oldest.start = position;
  oldest.length = ReadAt(file, oldest.bytes.data(), BUFFER_SIZE, position);
  return oldest;
}

voidpf ZCALLBACK OpenFile(voidpf, const void* path, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const int fd = open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  // The size taken here bounds the buffered reads and is the base for seeks from the end.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  auto* file = new TPositionedFile;
  file->fd = fd;
  file->size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

uLong ZCALLBACK ReadFile(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& file = *static_cast<TPositionedFile*>(stream);
  char* into = static_cast<char*>(buffer);
  std::size_t done = 0;
  if (size >= BUFFER_SIZE) {
    done = ReadAt(file, into, size, file.position);
  } else {
    // A read may cross windows: 100 bytes at 65500, with a window over 0 to 65535, take 36 bytes
    // from it and the other 64 from a window at 65536.
    while (done < size && file.position + done < file.size) {
      TWindow& window = WindowAt(file, file.position + done);
      if (!window.Holds(file.position + done)) break;  // nothing could be read there
      window.lastUse = ++file.uses;
      const std::size_t offset = static_cast<std::size_t>(file.position + done - window.start);
      const std::size_t part = std::min<std::size_t>(size - done, window.length - offset);
      std::memcpy(into + done, window.bytes.data() + offset, part);
      done += part;
    }
  }
  file.position += done;
  return static_cast<uLong>(done);
}

uLong ZCALLBACK WriteFile(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream) { return static_cast<TPositionedFile*>(stream)->position; }

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& file = *static_cast<TPositionedFile*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: file.position = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: file.position += offset; break;
    // The offset is unsigned, so a step back from the end works only as a wrapped value: size 1000
    // and offset 2^64 - 22 give 978.
    case ZLIB_FILEFUNC_SEEK_END: file.position = file.size + offset; break;
    default: return -1;
  }
  return 0;
}

int ZCALLBACK CloseFile(voidpf, voidpf stream) {
  auto* file = static_cast<TPositionedFile*>(stream);
  const int closed = close(file->fd);
  delete file;
  return closed;
}

int ZCALLBACK FileError(voidpf, voidpf stream) { return static_cast<TPositionedFile*>(stream)->failed ? 1 : 0; }

}  // namespace

void FillPositionedFileFunctions(zlib_filefunc64_def& functions) {
  functions.zopen64_file = OpenFile;
  functions.zread_file = ReadFile;
  functions.zwrite_file = WriteFile;
  functions.ztell64_file = TellFile;
  functions.zseek64_file = SeekFile;
  functions.zclose_file = CloseFile;
  functions.zerror_file = FileError;
  // No callback uses its opaque argument; all state travels in the stream pointer.
  functions.opaque = nullptr;
}
