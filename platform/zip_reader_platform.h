#pragma once
// What the zip reader needs from each system, supplied by zip_reader_posix.cpp
// or zip_reader_win32.cpp: opening the archive with that system's file
// functions, and writing the folders and files of an entry. Reading the entry
// list, the name checks and the content itself are shared (zip_reader.cpp).

#include <minizip/unzip.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "platform/text.h"

// nullptr when the path does not open as a zip archive.
unzFile OpenArchive(const Text& path);

// Takes one piece of an entry's content; false stops the copy.
using TChunkSink = std::function<bool(const char* data, std::size_t size)>;

// A file entry to be written.
struct TEntryFile {
  Text name;                // the file's name inside its folder
  unsigned unixMode;        // the entry's Unix mode, 0 when it carries none
  std::time_t modified;     // seconds since 1970
  // Hands the whole uncompressed content to the sink; false when it could
  // not be read whole (CRC included) or the sink refused a piece.
  std::function<bool(const TChunkSink&)> copy;
};

// Writes entries below a root folder. Links above the root are followed; no
// link is followed below it and nothing is written through one.
class TEntryWriter {
 public:
  TEntryWriter();
  ~TEntryWriter();
  TEntryWriter(const TEntryWriter&) = delete;
  TEntryWriter& operator=(const TEntryWriter&) = delete;

  // Creates root/folders... where missing, then, for a file, replaces what
  // is at its path by a new file with the content. A file not written whole
  // is removed. Returns whether all of it was done.
  bool Write(const Text& root, const std::vector<Text>& folders, const TEntryFile* file);
  // Lets go of whatever is kept from one entry to the next.
  void Forget();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};
