#pragma once
// A runtime archive's download that a dropped link does not throw away: the
// bytes stay in a file of their own beside the archive, what the server said
// of the whole (its size and validator) in a second one, and the next run
// asks only for the rest, with a range request.

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/transfer/download_sink.h"
#include "launcher/transfer/requests.h"
#include "platform/text.h"

// What a whole answer said of the file: both must be the same in the answer
// to a range request for its bytes to follow the ones on disk.
struct TWholeFile {
  std::int64_t total = 0;
  std::string validator;  // "ETag: <value>" (a strong one) or "Last-Modified: <value>"
  bool operator==(const TWholeFile&) const = default;
};

// Deletes what a cut download of the named file left in the folder.
void DeletePartialDownload(const Text& folder, const Text& name);
// Deletes what cut downloads of any other file left in the folder: once a
// release names another archive, the old one's bytes would never be resumed.
void DeleteOtherPartialDownloads(const Text& folder, const Text& name);

class TPartialDownload {
 public:
  // folder/.<name>.partial holds the bytes, folder/.<name>.validator the
  // TWholeFile; the leading "." keeps them apart from runtime folders.
  TPartialDownload(const Text& folder, const Text& name, TDownloadSink& sink);

  // Opens the sink on the bytes a former run kept, when what it kept of the
  // whole allows them (no larger than the sink's bound, and more than the
  // bytes); else afresh, a folder in the way removed. False when no file
  // for the bytes can be made.
  bool Open();
  // GET into the sink: the rest only, when the answer is a 206 of the same
  // whole; any other answer is taken from its first byte; a 206 of another
  // whole is refused and the file fetched again from zero. progress gets the
  // bytes already on disk as its data.
  CURLcode Fetch(CURL* handle, const Text& url, TProgressCallback progress);
  // The whole arrived: the bytes take the archive's name (a folder there goes).
  bool Complete(const Text& archive);
  // Both files go.
  void Discard();
  // Where the bytes are kept.
  const Text& KeptBytesPath() const { return _bytes; }

 private:
  struct THead {
    long status = 0;
    std::int64_t length = -1;
    std::int64_t first = -1;  // of a Content-Range
    TWholeFile whole;
    std::string etag, lastModified;
  };
  CURLcode Transfer(CURL* handle, const Text& url, TProgressCallback progress);
  static std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* self);
  bool TakeHeaderLine(std::string_view line);
  bool EndOfHead();
  void KeepWhole(const TWholeFile& whole);

  Text _bytes;
  Text _wholeFile;
  TDownloadSink& _sink;
  TWholeFile _kept;        // what the bytes on disk belong to
  std::int64_t _offset = 0;  // bytes on disk before this answer's body
  bool _refused = false;
  THead _head;
};
