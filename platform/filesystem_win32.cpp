#include "platform/filesystem.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/filesystem_win32.h"
#include "platform/wide_text_win32.h"

namespace {

constexpr DWORD NO_ATTRIBUTES = INVALID_FILE_ATTRIBUTES;

DWORD Attributes(const Text& path) { return GetFileAttributesW(ToWide(path).c_str()); }

// What is at the path, a link followed to its target; false when nothing is.
bool FollowedInfo(const Text& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Backup semantics lets the handle name a folder; no access right is asked
  // for, so files opened elsewhere still answer.
  HANDLE handle = CreateFileW(ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known;
}

}  // namespace

Text GetProgramPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Text();
    // A full buffer means a cut-off path: try again with more room.
    if (length < buffer.size()) return FromWide(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

Text GetCurrentDir() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return Text();
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
  return length > 0 && length < needed ? FromWide(buffer.data(), length) : Text();
}

bool SetCurrentDir(const Text& path) { return SetCurrentDirectoryW(ToWide(path).c_str()) != 0; }

std::int64_t GetFileSize(const Text& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!FollowedInfo(path, info)) return -1;
  return (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool PathExists(const Text& path) { return Attributes(path) != NO_ATTRIBUTES; }

bool FolderExists(const Text& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  return FollowedInfo(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateFolder(const Text& path) {
  if (CreateDirectoryW(ToWide(path).c_str(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS && FolderExists(path);
}

bool CreateFolders(const Text& path) {
  // Every prefix that ends before a "/" or "\" is a parent; each is created
  // in turn ("C:" and a share's name simply fail).
  for (std::size_t slash = path.find_first_of(u"/\\", 1); slash != Text::npos;
       slash = path.find_first_of(u"/\\", slash + 1)) {
    if (path[slash - 1] != u'/' && path[slash - 1] != u'\\') CreateFolder(path.substr(0, slash));
  }
  return CreateFolder(path);
}

bool DeleteFileForced(const Text& path) {
  const std::wstring wide = ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == NO_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (IsLink(attributes)) {
    // A link to a folder is removed as a folder entry, never its target.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(wide.c_str());
    else DeleteFileW(wide.c_str());
  } else {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(wide.c_str());
  }
  return !PathExists(path);
}

std::vector<Text> ListFolder(const Text& path) {
  std::vector<Text> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(ToWide(path + u"/*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(FromWide(name.data(), name.size()));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::FILE* OpenForReading(const Text& path) {
  std::FILE* stream = _wfopen(ToWide(path).c_str(), L"rb");
  // A device or a pipe reached through the name is no file to read.
  if (stream && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))) != FILE_TYPE_DISK) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

namespace {

// The plain file at the path when it has no other name; a link (opened as
// itself through FILE_FLAG_OPEN_REPARSE_POINT, never followed) or a second
// name of a file elsewhere is replaced by a new file. Shared for reading and
// writing, as _wfopen shares.
std::FILE* OpenOwnFile(const Text& path, bool afresh) {
  HANDLE file = CreateFileW(ToWide(path).c_str(), afresh ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, afresh ? OPEN_ALWAYS : OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool own = GetFileInformationByHandle(file, &info) && !IsLink(info.dwFileAttributes) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks == 1;
  if (!own) {
    CloseHandle(file);
    return OpenNewFile(path);
  }
  const LARGE_INTEGER start{};
  const bool placed = afresh ? SetEndOfFile(file) != 0 : SetFilePointerEx(file, start, nullptr, FILE_END) != 0;
  const int mode = (afresh ? _O_WRONLY : _O_RDWR) | _O_BINARY;
  const int descriptor = placed ? _open_osfhandle(reinterpret_cast<std::intptr_t>(file), mode) : -1;
  if (descriptor < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, afresh ? "wb" : "r+b");
  if (!stream) _close(descriptor);
  return stream;
}

}  // namespace

std::FILE* OpenForWriting(const Text& path) { return OpenOwnFile(path, true); }

std::FILE* OpenForAppending(const Text& path) { return OpenOwnFile(path, false); }

HANDLE CreateNewFileHandle(const Text& path) {
  const std::wstring wide = ToWide(path);
  // Created exclusively, so nothing that appears meanwhile is followed. The
  // path is looked at only when something is there already, which costs a
  // call per file (under Wine a round trip to its server) only then.
  const auto create = [&] {
    return CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE file = create();
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == NO_ATTRIBUTES || ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(attributes)) ||
      !DeleteFileForced(path))
    return INVALID_HANDLE_VALUE;
  return create();
}

std::FILE* OpenNewFile(const Text& path) {
  HANDLE file = CreateNewFileHandle(path);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, "wb");
  if (!stream) _close(descriptor);
  return stream;
}

bool FileExists(const Text& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  return FollowedInfo(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TPathType GetPathType(const Text& path) {
  const DWORD attributes = Attributes(path);
  if (attributes == NO_ATTRIBUTES) return TPathType::NONE;
  if (IsLink(attributes)) return TPathType::LINK;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TPathType::FOLDER : TPathType::FILE;
}

bool IsFileInUse(const Text& path) {
  // Asking for the right to delete is refused while another handle lacks
  // delete sharing; a link is asked about itself.
  HANDLE handle = CreateFileW(ToWide(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

bool DeleteTree(const Text& path) {
  if (GetPathType(path) == TPathType::FOLDER) {
    for (const Text& name : ListFolder(path)) DeleteTree(path + u"/" + name);
    RemoveDirectoryW(ToWide(path).c_str());
  } else {
    DeleteFileForced(path);
  }
  return !PathExists(path);
}

bool MovePath(const Text& from, const Text& to) {
  const std::wstring target = ToWide(to);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool plain = attributes != NO_ATTRIBUTES && !IsLink(attributes);
  // As a POSIX rename: a folder at the destination is replaced only by a
  // folder, and only when empty.
  if (plain && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (GetPathType(from) != TPathType::FOLDER) return false;
    RemoveDirectoryW(target.c_str());
  }
  // MoveFileExW refuses to replace a read-only file. Only the file being
  // replaced is made writable (never a link's target), and it stays
  // read-only when the move fails after all.
  const bool readOnlyFile = plain && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ==
                                         FILE_ATTRIBUTE_READONLY;
  if (readOnlyFile) SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExW(ToWide(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  if (readOnlyFile) SetFileAttributesW(target.c_str(), attributes);
  return false;
}
