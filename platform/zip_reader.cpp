#include "platform/zip_reader.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_name.h"
#include "platform/zip_reader_platform.h"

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
  std::uint64_t size;
  tm_unz modified;
};

// Letters A to Z only, as minizip folds them for its own case-insensitive lookup.
Text FoldCase(Text name) {
  for (char16_t& unit : name)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return name;
}

constexpr std::u16string_view SEPARATORS = u"/\\";

std::vector<Text> SplitPath(const Text& path) {
  std::vector<Text> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of(SEPARATORS, start);
    parts.push_back(path.substr(start, end - start));
    if (end == Text::npos) return parts;
    start = end + 1;
  }
}

bool ClimbsOut(const std::vector<Text>& parts) { return std::find(parts.begin(), parts.end(), u"..") != parts.end(); }

// Absolute names and names that climb out of the destination are never
// extracted. Nor are names with a NUL: the system would cut the path there,
// and a component such as "..<NUL>x" would become "..". Nor are names with a
// component the system would store under another name or open as something
// else (on Windows "C:x" or "x:stream", "bin.", "NUL").
bool IsSafeName(const Text& name) {
  if (name.empty() || name[0] == u'/' || name[0] == u'\\' || name.find(u'\0') != Text::npos) return false;
  const bool driveLetter = name.size() >= 2 && name[1] == u':' &&
                           ((name[0] >= u'a' && name[0] <= u'z') || (name[0] >= u'A' && name[0] <= u'Z'));
  if (driveLetter) return false;
  const std::vector<Text> parts = SplitPath(name);
  return !ClimbsOut(parts) && std::all_of(parts.begin(), parts.end(), [](const Text& part) {
    return part.empty() || part == u"." || IsStoredAsGiven(part);
  });
}

// The entry's Unix mode, 0 when it carries none.
unsigned UnixMode(const TEntry& entry) {
  return (entry.versionMadeBy >> 8) == UNIX_HOST ? static_cast<unsigned>(entry.externalAttributes >> 16) : 0;
}

bool IsLinkEntry(const TEntry& entry) { return (UnixMode(entry) & UNIX_FILE_TYPE) == UNIX_LINK; }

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

std::time_t LocalTime(const tm_unz& stored) {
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

bool SameTime(const tm_unz& a, const tm_unz& b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
         a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

}  // namespace

struct TZipReader::Impl {
  unzFile archive = nullptr;
  std::vector<TEntry> entries;  // ascending by name
  std::unordered_map<Text, std::size_t> byName;
  std::unordered_map<Text, std::size_t> byFoldedName;
  std::vector<char> chunk;  // the copy buffer, kept from entry to entry
  TEntryWriter writer;
  // LocalTime of the last stored time: the entries of an archive mostly
  // share their time, and mktime may read the system's time zone data on
  // every call.
  std::optional<std::pair<tm_unz, std::time_t>> lastTime;
  // Whether the last copy failed in the archive's own bytes (their data or
  // CRC), rather than in writing them.
  bool contentUnreadable = false;

  bool ReadEntries();
  void IndexEntries();
  const TEntry* Find(const Text& name, bool caseInsensitive) const;
  std::time_t ModificationTime(const tm_unz& stored);
  bool CopyCurrentEntry(const TChunkSink& sink, const std::string& password);
};

bool TZipReader::Impl::ReadEntries() {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
  if (global.number_entry == 0) return true;
  // The stored count is not trusted for a reservation: a lying end record
  // (a zip64 one can claim 2^64 entries) would ask for unbounded memory.
  // Reading stops at the first entry that is not there.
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
    entry.size = info.uncompressed_size;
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

std::time_t TZipReader::Impl::ModificationTime(const tm_unz& stored) {
  if (!lastTime || !SameTime(lastTime->first, stored)) lastTime.emplace(stored, LocalTime(stored));
  return lastTime->second;
}

bool TZipReader::Impl::CopyCurrentEntry(const TChunkSink& sink, const std::string& password) {
  const int opened = password.empty() ? unzOpenCurrentFile(archive)
                                      : unzOpenCurrentFilePassword(archive, password.c_str());
  if (opened != UNZ_OK) {
    contentUnreadable = true;
    return false;
  }
  chunk.resize(CHUNK_SIZE);
  int read = 0;
  bool refused = false;
  while ((read = unzReadCurrentFile(archive, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
    if (!sink(chunk.data(), static_cast<std::size_t>(read))) {
      refused = true;
      break;
    }
  }
  // Closing checks the CRC once the whole content has been read.
  const bool closed = unzCloseCurrentFile(archive) == UNZ_OK;
  contentUnreadable = !refused && (read < 0 || !closed);
  return read == 0 && closed;
}

TZipReader::TZipReader() : _impl(std::make_unique<Impl>()) {}

TZipReader::~TZipReader() { Close(); }

bool TZipReader::Open(const Text& path) {
  Close();
  _impl->archive = OpenArchive(path);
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

std::int64_t TZipReader::EntrySize(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= _impl->entries.size()) return -1;
  return static_cast<std::int64_t>(_impl->entries[static_cast<std::size_t>(index)].size);
}

TZipExtraction TZipReader::ExtractToFile(const Text& storedName, const Text& destination, bool caseInsensitive,
                                         const std::string& password) {
  if (!_impl->archive) return TZipExtraction::FAILED;
  const TEntry* entry = _impl->Find(storedName, caseInsensitive);
  if (!entry) return TZipExtraction::FAILED;
  if (!IsSafeName(entry->name) || IsLinkEntry(*entry)) return TZipExtraction::REFUSED;

  // Below the root "\\" separates folders as "/" does, so a name stored as
  // "rt\\bin\\java" lands where "rt/bin/java" would.
  const std::size_t rootLength = RootLength(storedName, destination);
  std::vector<Text> names = SplitPath(destination.substr(rootLength));
  if (ClimbsOut(names)) return TZipExtraction::REFUSED;
  std::erase_if(names, [](const Text& name) { return name.empty() || name == u"."; });
  const bool isFolder = entry->name.ends_with(u'/') || entry->name.ends_with(u'\\');
  if (names.empty() && !isFolder) return TZipExtraction::FAILED;
  const Text root = destination.substr(0, rootLength);
  if (isFolder) return _impl->writer.Write(root, names, nullptr) ? TZipExtraction::WRITTEN : TZipExtraction::FAILED;

  const TEntryFile file{names.back(), UnixMode(*entry), _impl->ModificationTime(entry->modified),
                        [&](const TChunkSink& sink) {
                          return unzGoToFilePos64(_impl->archive, &entry->position) == UNZ_OK &&
                                 _impl->CopyCurrentEntry(sink, password);
                        }};
  names.pop_back();
  _impl->contentUnreadable = false;
  if (_impl->writer.Write(root, names, &file)) return TZipExtraction::WRITTEN;
  return _impl->contentUnreadable ? TZipExtraction::DAMAGED : TZipExtraction::FAILED;
}

void TZipReader::Close() {
  _impl->writer.Forget();
  if (_impl->archive) unzClose(_impl->archive);
  _impl->archive = nullptr;
  _impl->entries.clear();
  _impl->byName.clear();
  _impl->byFoldedName.clear();
}
