#pragma once
// The record of library files whose digest was checked, kept beside
// bootstrap.log (lib/ deletes what it does not list): per file its name, its
// stamp (size, modification time, identity) and the digest it was found to
// have. A file whose stamp still matches its entry is not read again; any
// change to the file changes its stamp, and the file is read once more.
//
// One line per file: the name (bytes up to and including a blank, "%" and
// DEL percent-encoded), then size, modification time, volume and file index
// as 16 hexadecimal digits each, and the digest in hexadecimal, separated by
// blanks. A line is only ever compared
// whole with the line the file would have now, so a damaged or foreign line
// matches nothing.

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file_stamp.h"
#include "platform/sha256.h"
#include "platform/text.h"

class TVerifiedFiles {
 public:
  // Reads the record at the path; a missing or unreadable one, anything but
  // a regular file, or one over maxBytes, is empty.
  void Load(const Text& path, std::size_t maxBytes);
  // The most bytes a file's line takes, for a name of this many code units:
  // a record of the listed files needs at most the sum.
  static std::size_t MaxLineBytes(std::size_t nameUnits);
  // Whether the loaded record holds the file in this state with the digest
  // whose hexadecimal text is given (either letter case); if so, the file is
  // kept as Keep keeps it. A text that is no digest is never confirmed.
  bool Confirm(const Text& name, const TFileStamp& stamp, std::string_view sha256);
  // Puts the file into the record that Save writes: only the files kept
  // during this run are in it, in the order they were kept, and none that
  // was modified within the last RECORD_SETTLE_SECONDS.
  void Keep(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest);
  // Writes the kept files to a new file and renames it over the record, so a
  // run ended at any moment leaves the old record or the new one, whole.
  // Nothing is written when the record would not change.
  bool Save(const Text& path) const;

 private:
  // The loaded line of the file, "" when there is none.
  std::string_view LoadedLine(std::string_view encodedName);

  std::string _loaded;
  std::size_t _next = 0;  // where the line after the last one found begins
  // Lines of _loaded by encoded name, both viewed in place; made only when a
  // file is not found in turn.
  std::unordered_map<std::string_view, std::string_view> _lines;
  bool _indexed = false;
  // Adds a line to the record that Save writes.
  void Append(std::string_view line);

  // The record to write: the first _sharedLength bytes of _loaded until a
  // kept line differs from the loaded line in its place, _kept from then on.
  std::size_t _sharedLength = 0;
  bool _diverged = false;
  std::string _kept;
  std::string _line;  // the line being compared or kept, its room reused
};
