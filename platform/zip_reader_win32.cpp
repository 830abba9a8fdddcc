#include <windows.h>

#include <minizip/unzip.h>
// After unzip.h, whose ioapi.h it builds on.
#include <minizip/iowin32.h>

#include <algorithm>
#include <optional>

#include "platform/filesystem.h"
#include "platform/wide_text_win32.h"
#include "platform/zip_reader_platform.h"

// The Windows side of the zip reader: the archive is opened through
// minizip's Win32 file functions with its wide path, folders are walked by
// path with a check at each step that no link is entered, and files are
// written with the wide-character API. Unix permission bits have no meaning
// here and are not applied.

namespace {

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The folder root/names..., creating what is missing, as a path ending in
// "/" ("" for the current directory); none when a link or a non-folder is in
// the way below the root.
std::optional<Text> EnterFolders(const Text& root, const std::vector<Text>& names) {
  Text path = root;
  if (!root.empty()) {
    CreateFolders(root);
    if (!FolderExists(root)) return std::nullopt;
    if (!path.ends_with(u'/') && !path.ends_with(u'\\')) path += u'/';
  }
  for (const Text& name : names) {
    path += name;
    const std::wstring wide = ToWide(path);
    CreateDirectoryW(wide.c_str(), nullptr);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || IsLink(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::nullopt;
    path += u'/';
  }
  return path;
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
  const std::wstring wide = ToWide(path);
  // An existing file (or link) is removed rather than written into, so that
  // no link carries the content elsewhere.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(attributes)) return false;
    if (!DeleteFileForced(path)) return false;
  }
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = entry.copy([&](const char* data, std::size_t size) { return WriteAll(file, data, size); });
  if (written) {
    const FILETIME modified = ToFileTime(entry.modified);
    SetFileTime(file, nullptr, nullptr, &modified);
  }
  written = CloseHandle(file) && written;
  // A partly written file must not pass for a complete one.
  if (!written) DeleteFileW(wide.c_str());
  return written;
}

}  // namespace

unzFile OpenArchive(const Text& path) {
  zlib_filefunc64_def functions{};
  fill_win32_filefunc64W(&functions);
  const std::wstring wide = ToWide(path);
  return unzOpen2_64(wide.c_str(), &functions);
}

// Folders are walked afresh for every entry: nothing is kept.
struct TEntryWriter::Impl {};

TEntryWriter::TEntryWriter() : _impl(std::make_unique<Impl>()) {}

TEntryWriter::~TEntryWriter() = default;

bool TEntryWriter::Write(const Text& root, const std::vector<Text>& folders, const TEntryFile* file) {
  const std::optional<Text> folder = EnterFolders(root, folders);
  return folder && (!file || WriteEntryFile(*folder + file->name, *file));
}

void TEntryWriter::Forget() {}
