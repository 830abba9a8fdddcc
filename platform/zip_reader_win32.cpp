#include "platform/zip_reader.h"

#include <windows.h>

#include <minizip/unzip.h>
// After unzip.h, whose ioapi.h it builds on.
#include <minizip/iowin32.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/filesystem.h"
#include "platform/wide_text_win32.h"

// The Windows side of the zip reader: the archive is opened through
// minizip's Win32 file functions with its wide path, folders are walked by
// path with a check at each step that no link is entered, and files are
// written with the wide-character API. Unix permission bits have no meaning
// here and are not applied; link entries are skipped as on Linux.

namespace {

constexpr unsigned long UTF8_NAME_FLAG = 1u << 11;
constexpr unsigned long UNIX_HOST = 3;
constexpr unsigned UNIX_FILE_TYPE = 0170000;
constexpr unsigned UNIX_LINK = 0120000;
constexpr std::size_t CHUNK_SIZE = 64 * 1024;
constexpr std::size_t MAX_NAME_LENGTH = 0xFFFF;

struct TEntry {
  Text name;
  unz64_file_pos position;
  unsigned long versionMadeBy;
  unsigned long externalAttributes;
  tm_unz modified;
};

// Letters A to Z only, as minizip folds them for its own case-insensitive lookup.
Text FoldCase(Text name) {
  for (char16_t& unit : name)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return name;
}

std::vector<Text> SplitPath(const Text& path, std::u16string_view separators) {
  std::vector<Text> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of(separators, start);
    parts.push_back(path.substr(start, end - start));
    if (end == Text::npos) return parts;
    start = end + 1;
  }
}

// Absolute names and names that climb out of the destination are never
// extracted. Nor are names with a NUL: the system would cut the path there,
// and a component such as "..<NUL>x" would become "..".
bool IsSafeName(const Text& name) {
  if (name.empty() || name[0] == u'/' || name[0] == u'\\' || name.find(u'\0') != Text::npos) return false;
  const bool driveLetter = name.size() >= 2 && name[1] == u':' &&
                           ((name[0] >= u'a' && name[0] <= u'z') || (name[0] >= u'A' && name[0] <= u'Z'));
  if (driveLetter) return false;
  const std::vector<Text> parts = SplitPath(name, u"/\\");
  return std::find(parts.begin(), parts.end(), u"..") == parts.end();
}

bool IsLinkEntry(const TEntry& entry) {
  return (entry.versionMadeBy >> 8) == UNIX_HOST && ((entry.externalAttributes >> 16) & UNIX_FILE_TYPE) == UNIX_LINK;
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The folder the entry's path is resolved from. When the destination ends
// with the stored name, the part before it; otherwise the destination's own
// folder. Links above it are the installer's choice and are followed; none
// is followed below it.
std::size_t RootLength(const Text& storedName, const Text& destination) {
  if (!storedName.empty() && destination.ends_with(storedName)) {
    const std::size_t length = destination.size() - storedName.size();
    if (length == 0 || destination[length - 1] == u'/') return length;
  }
  const std::size_t slash = destination.rfind(u'/');
  return slash == Text::npos ? 0 : slash + 1;
}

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

time_t LocalTime(const tm_unz& stored) {
  std::tm local{};
  local.tm_year = static_cast<int>(stored.tm_year) - 1900;
  local.tm_mon = static_cast<int>(stored.tm_mon);
  local.tm_mday = static_cast<int>(stored.tm_mday);
  local.tm_hour = static_cast<int>(stored.tm_hour);
  local.tm_min = static_cast<int>(stored.tm_min);
  local.tm_sec = static_cast<int>(stored.tm_sec);
  local.tm_isdst = -1;
  return std::mktime(&local);
}

}  // namespace

struct TZipReader::Impl {
  unzFile archive = nullptr;
  std::vector<TEntry> entries;  // ascending by name
  std::unordered_map<Text, std::size_t> byName;
  std::unordered_map<Text, std::size_t> byFoldedName;
  std::vector<char> chunk;  // the copy buffer, kept from entry to entry

  bool ReadEntries();
  void IndexEntries();
  const TEntry* Find(const Text& name, bool caseInsensitive) const;
  bool ExtractFile(const TEntry& entry, const Text& path, const std::string& password);
  bool CopyCurrentEntry(HANDLE file, const std::string& password);
};

bool TZipReader::Impl::ReadEntries() {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
  if (global.number_entry == 0) return true;
  entries.reserve(global.number_entry);
  std::string name(MAX_NAME_LENGTH + 1, '\0');
  int status = unzGoToFirstFile(archive);
  for (; status == UNZ_OK; status = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    TEntry entry{};
    if (unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzGetFilePos64(archive, &entry.position) != UNZ_OK)
      return false;
    const std::string_view bytes(name.data(), std::min<std::size_t>(info.size_filename, MAX_NAME_LENGTH));
    entry.name = (info.flag & UTF8_NAME_FLAG) ? FromUtf8(bytes) : FromBytes(bytes);
    entry.versionMadeBy = info.version;
    entry.externalAttributes = info.external_fa;
    entry.modified = info.tmu_date;
    entries.push_back(std::move(entry));
  }
  return status == UNZ_END_OF_LIST_OF_FILE;
}

// Built once, so that extracting every entry costs time linear in their number.
void TZipReader::Impl::IndexEntries() {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TEntry& a, const TEntry& b) { return a.name < b.name; });
  byName.reserve(entries.size());
  byFoldedName.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    byName.emplace(entries[i].name, i);
    byFoldedName.emplace(FoldCase(entries[i].name), i);
  }
}

// An exact match wins over one that differs in letter case only.
const TEntry* TZipReader::Impl::Find(const Text& name, bool caseInsensitive) const {
  if (const auto exact = byName.find(name); exact != byName.end()) return &entries[exact->second];
  if (!caseInsensitive) return nullptr;
  const auto folded = byFoldedName.find(FoldCase(name));
  return folded == byFoldedName.end() ? nullptr : &entries[folded->second];
}

bool TZipReader::Impl::CopyCurrentEntry(HANDLE file, const std::string& password) {
  const int opened = password.empty() ? unzOpenCurrentFile(archive)
                                      : unzOpenCurrentFilePassword(archive, password.c_str());
  if (opened != UNZ_OK) return false;
  chunk.resize(CHUNK_SIZE);
  int read = 0;
  while ((read = unzReadCurrentFile(archive, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
    if (!WriteAll(file, chunk.data(), static_cast<std::size_t>(read))) break;
  }
  // Closing checks the CRC once the whole content has been read.
  const bool closed = unzCloseCurrentFile(archive) == UNZ_OK;
  return read == 0 && closed;
}

bool TZipReader::Impl::ExtractFile(const TEntry& entry, const Text& path, const std::string& password) {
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
  bool written = CopyCurrentEntry(file, password);
  if (written) {
    const FILETIME modified = ToFileTime(LocalTime(entry.modified));
    SetFileTime(file, nullptr, nullptr, &modified);
  }
  written = CloseHandle(file) && written;
  // A partly written file must not pass for a complete one.
  if (!written) DeleteFileW(wide.c_str());
  return written;
}

TZipReader::TZipReader() : _impl(std::make_unique<Impl>()) {}

TZipReader::~TZipReader() { Close(); }

bool TZipReader::Open(const Text& path) {
  Close();
  zlib_filefunc64_def functions{};
  fill_win32_filefunc64W(&functions);
  const std::wstring wide = ToWide(path);
  _impl->archive = unzOpen2_64(wide.c_str(), &functions);
  if (!_impl->archive) return false;
  // An archive whose entry list does not read whole is not a readable archive.
  if (!_impl->ReadEntries()) {
    Close();
    return false;
  }
  _impl->IndexEntries();
  return true;
}

int TZipReader::EntryCount() const { return static_cast<int>(_impl->entries.size()); }

Text TZipReader::EntryName(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= _impl->entries.size()) return Text();
  return _impl->entries[static_cast<std::size_t>(index)].name;
}

TZipExtraction TZipReader::ExtractToFile(const Text& storedName, const Text& destination, bool caseInsensitive,
                                         const std::string& password) {
  if (!_impl->archive) return TZipExtraction::FAILED;
  const TEntry* entry = _impl->Find(storedName, caseInsensitive);
  if (!entry) return TZipExtraction::FAILED;
  if (!IsSafeName(entry->name) || IsLinkEntry(*entry)) return TZipExtraction::REFUSED;

  const std::size_t rootLength = RootLength(storedName, destination);
  std::vector<Text> names = SplitPath(destination.substr(rootLength), u"/\\");
  if (std::find(names.begin(), names.end(), u"..") != names.end()) return TZipExtraction::REFUSED;
  std::erase_if(names, [](const Text& name) { return name.empty() || name == u"."; });
  const bool isFolder = entry->name.ends_with(u'/') || entry->name.ends_with(u'\\');
  if (names.empty() && !isFolder) return TZipExtraction::FAILED;
  const Text fileName = isFolder ? Text() : names.back();
  if (!isFolder) names.pop_back();

  const std::optional<Text> folder = EnterFolders(destination.substr(0, rootLength), names);
  if (!folder) return TZipExtraction::FAILED;
  const bool written = isFolder || (unzGoToFilePos64(_impl->archive, &entry->position) == UNZ_OK &&
                                    _impl->ExtractFile(*entry, *folder + fileName, password));
  return written ? TZipExtraction::WRITTEN : TZipExtraction::FAILED;
}

void TZipReader::Close() {
  if (_impl->archive) unzClose(_impl->archive);
  _impl->archive = nullptr;
  _impl->entries.clear();
  _impl->byName.clear();
  _impl->byFoldedName.clear();
}
