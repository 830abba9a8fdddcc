#pragma once
// Writes real zip archives for the tests, with control over what the reader
// looks at: stored name bytes, the UTF-8 name flag, the Unix mode in the
// external attributes, the stored date and encryption. The records are
// written here, with zlib for deflating, so that both builds have the writer
// (the Windows build's minizip holds only the reader).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The Unix file type of a link, which Windows headers do not name.
constexpr mode_t ZIP_UNIX_LINK = 0120000;

struct TZipDate {
  int year = 2020, month = 1, day = 1, hour = 0, minute = 0, second = 0;  // month 1 to 12
};

struct TZipEntrySpec {
  explicit TZipEntrySpec(std::string storedName, std::string entryContent = "")
      : name(std::move(storedName)), content(std::move(entryContent)) {}
  TZipEntrySpec& Mode(mode_t mode) { unixMode = mode; return *this; }
  TZipEntrySpec& Utf8Name() { utf8Name = true; return *this; }
  TZipEntrySpec& Date(const TZipDate& when) { date = when; return *this; }
  TZipEntrySpec& Password(std::string secret) { password = std::move(secret); return *this; }
  TZipEntrySpec& Stored() { stored = true; return *this; }

  std::string name;  // stored bytes
  std::string content;
  mode_t unixMode = 0;  // 0: made on a DOS host, no Unix attributes
  bool utf8Name = false;
  TZipDate date;
  std::string password;  // empty: not encrypted
  bool stored = false;   // no compression (always so when encrypted)
};

// Entries in the given order; throws std::runtime_error when the file cannot be written.
void WriteZip(const std::filesystem::path& path, const std::vector<TZipEntrySpec>& entries);

// Turns an archive written by WriteZip into a zip64 one whose end records
// claim `count` entries, whatever it holds (a lying archive for count != the
// real number). The central directory and the entries stay as they are.
void ClaimZip64EntryCount(const std::filesystem::path& path, std::uint64_t count);
