#pragma once
// Zip archive reader over zlib and minizip's unzip interface.
//
// Entry indices follow the ascending order of the stored names, compared
// code unit by code unit. Extraction of one entry: folders with their parents,
// files replaced, modification time from the entry read as local time, the
// entry's rwx permission bits when it carries Unix ones. "/" and "\" both
// separate folders in a stored name. Never written: absolute names, names with
// a ".." component, link entries, and anything whose path would pass through
// a link.
//
// No count or size read from the archive sizes an allocation by itself: the
// entry list grows with the entries actually read.
//
// The folders the last entry went through are kept open until the next
// entry goes elsewhere, or Close; on Windows they cannot be removed or
// renamed meanwhile.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/text.h"

enum class TZipExtraction {
  WRITTEN,
  REFUSED,  // never written on purpose: an unsafe name or a link entry
  FAILED,   // not found, not open, or not written whole
  DAMAGED,  // its stored content does not read whole (data or CRC wrong, or encrypted): nothing written
};

class TZipReader {
 public:
  TZipReader();
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // Succeeds only for a zip archive whose entry list reads whole.
  bool Open(const Text& path);
  int EntryCount() const;             // 0 when no archive is open
  Text EntryName(int index) const;    // "" outside 0 to count - 1
  // The uncompressed size the entry list gives; -1 outside 0 to count - 1.
  std::int64_t EntrySize(int index) const;
  TZipExtraction ExtractToFile(const Text& storedName, const Text& destination, bool caseInsensitive,
                               const std::string& password);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};
