#include <windows.h>

#include <minizip/unzip.h>
// After unzip.h, whose ioapi.h it builds on.
#include <minizip/iowin32.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
#include "platform/filesystem_win32.h"
#include "platform/wide_text_win32.h"
#include "platform/zip_reader_platform.h"

// The Windows side of the zip reader: the archive is opened through
// minizip's Win32 file functions with its wide path, and files are written
// with the wide-character API. Unix permission bits have no meaning here and
// are not applied.
//
// Under Wine every file-system call is a round trip to the Wine server, so
// the calls per entry decide the speed: the folders of the last entry are
// kept open (entries come sorted by name, the next one mostly goes to the
// same folder), and a file is created at once (CreateNewFileHandle).

namespace {

// An open folder handle. It is opened for listing and shares no deletion,
// so while it is held the folder can be neither removed, renamed nor
// replaced by a link: a kept folder stays as safe as a fresh walk.
class TFolderHandle {
 public:
  TFolderHandle() = default;
  explicit TFolderHandle(HANDLE handle) : _handle(handle) {}
  ~TFolderHandle() { Reset(); }
  TFolderHandle(TFolderHandle&& other) noexcept : _handle(std::exchange(other._handle, INVALID_HANDLE_VALUE)) {}
  TFolderHandle& operator=(TFolderHandle&& other) noexcept {
    std::swap(_handle, other._handle);
    return *this;
  }
  explicit operator bool() const { return _handle != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (_handle != INVALID_HANDLE_VALUE) CloseHandle(_handle);
    _handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE _handle = INVALID_HANDLE_VALUE;
};

// Holds the folder at the path; none when something else is there. With
// followLink false, a link there gives none as well.
TFolderHandle HoldFolder(const std::wstring& path, bool followLink) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return TFolderHandle();
  TFolderHandle held(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      IsLink(info.dwFileAttributes))
    return TFolderHandle();
  return held;
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(file, data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// A FILETIME from seconds since 1970 (UTC).
FILETIME ToFileTime(std::time_t seconds) {
  constexpr ULONGLONG EPOCH_OFFSET = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  const ULONGLONG ticks = static_cast<ULONGLONG>(seconds) * 10000000ULL + EPOCH_OFFSET;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool WriteEntryFile(const Text& path, const TEntryFile& entry) {
  // An existing file (or link) is removed rather than written into, so that
  // no link carries the content elsewhere.
  HANDLE file = CreateNewFileHandle(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = entry.copy([&](const char* data, std::size_t size) { return WriteAll(file, data, size); });
  if (written) {
    const FILETIME modified = ToFileTime(entry.modified);
    SetFileTime(file, nullptr, nullptr, &modified);
  }
  written = CloseHandle(file) && written;
  // A partly written file must not pass for a complete one.
  if (!written) DeleteFileW(ToWide(path).c_str());
  return written;
}

}  // namespace

unzFile OpenArchive(const Text& path) {
  zlib_filefunc64_def functions{};
  fill_win32_filefunc64W(&functions);
  const std::wstring wide = ToWide(path);
  return unzOpen2_64(wide.c_str(), &functions);
}

struct TEntryWriter::Impl {
  Text openRoot;
  TFolderHandle rootFolder;  // a link there is the installer's choice and followed
  Text rootPath;             // the root as a path prefix: "" or ending in "/"
  // The folders below the root that the last entry went through, each held.
  std::vector<std::pair<Text, TFolderHandle>> openFolders;

  // root/names... as a path ending in "/" ("" for the current directory),
  // creating what is missing; none when a link or a non-folder is in the way
  // below the root.
  std::optional<Text> EnterFolders(const Text& root, const std::vector<Text>& names);
};

std::optional<Text> TEntryWriter::Impl::EnterFolders(const Text& root, const std::vector<Text>& names) {
  if (!rootFolder || root != openRoot) {
    openFolders.clear();
    openRoot = root;
    rootPath = root;
    if (!root.empty()) {
      CreateFolders(root);
      if (!rootPath.ends_with(u'/') && !rootPath.ends_with(u'\\')) rootPath += u'/';
    }
    rootFolder = HoldFolder(root.empty() ? L"." : ToWide(root), true);
    if (!rootFolder) return std::nullopt;
  }
  std::size_t kept = 0;
  while (kept < openFolders.size() && kept < names.size() && openFolders[kept].first == names[kept]) ++kept;
  openFolders.resize(kept);
  Text path = rootPath;
  for (std::size_t i = 0; i < kept; ++i) path += names[i] + u'/';
  for (std::size_t i = kept; i < names.size(); ++i) {
    path += names[i];
    const std::wstring wide = ToWide(path);
    CreateDirectoryW(wide.c_str(), nullptr);
    TFolderHandle folder = HoldFolder(wide, false);
    if (!folder) return std::nullopt;
    openFolders.emplace_back(names[i], std::move(folder));
    path += u'/';
  }
  return path;
}

TEntryWriter::TEntryWriter() : _impl(std::make_unique<Impl>()) {}

TEntryWriter::~TEntryWriter() = default;

bool TEntryWriter::Write(const Text& root, const std::vector<Text>& folders, const TEntryFile* file) {
  const std::optional<Text> folder = _impl->EnterFolders(root, folders);
  return folder && (!file || WriteEntryFile(*folder + file->name, *file));
}

void TEntryWriter::Forget() {
  _impl->openFolders.clear();
  _impl->rootFolder.Reset();
  _impl->openRoot.clear();
  _impl->rootPath.clear();
}
