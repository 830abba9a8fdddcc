#pragma once
// Where one download's body goes: a new file at its path, the count of the
// bytes it took, the bound they may not pass, and their SHA-256 computed as
// they arrive (for a long body on a thread of its own, see TBodyBlocks), so
// the file is checked without being read again. One object per transfer.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "launcher/transfer/body_blocks.h"
#include "launcher/transfer/http_status.h"
#include "platform/sha256.h"
#include "platform/text.h"

// The `sha256` attribute of a library or runtime entry as the document lists
// it. A text that is not 64 hexadecimal digits still counts as listed: no
// file can match it.
struct TListedDigest {
  Text text;  // as listed, kept only when it is no digest
  std::optional<TSha256Digest> digest;
};

// None when the attribute is missing or empty: the file is then checked by
// its size alone.
std::optional<TListedDigest> ReadListedDigest(std::string_view utf8);
// The expected digest as the Error line shows it: lowercase hexadecimal, or
// the listed text as it stands when it is no digest.
Text ExpectedHex(const TListedDigest& listed);
bool Matches(const TListedDigest& listed, const TSha256Digest& digest);

class TDownloadSink {
 public:
  // bound: the most bytes the body may have; hashed: whether the digest of
  // the bytes is computed.
  TDownloadSink(std::int64_t bound, bool hashed);
  ~TDownloadSink();
  TDownloadSink(const TDownloadSink&) = delete;
  TDownloadSink& operator=(const TDownloadSink&) = delete;

  // A new file in place of whatever is at the path (see OpenNewFile), with
  // the count and the digest afresh.
  bool Open(const Text& path);
  // The file at the path goes on where it ends: its bytes count toward the
  // bound and go into the digest first. A new file starts it when none is
  // there or it cannot be read; a link is replaced, never written through
  // (see OpenForAppending).
  bool Resume(const Text& path);
  // Drops what was taken: a new file at the same path, count and digest afresh.
  bool Restart();
  // Writes what the file still lacks and closes it; the digest stays for Finish.
  void Close();

  // Takes one chunk whole, or refuses it (which ends the transfer) when it
  // would take the body past the bound or cannot be written.
  std::size_t Take(const char* data, std::size_t size);
  // The server announced a body longer than the bound, and none was taken.
  void RefuseAnnounced(std::int64_t announced);

  // The status line of the answer the body belongs to (the last one, after
  // redirects); code 0 until one came.
  void TakeStatus(THttpStatus status) { _status = std::move(status); }
  const THttpStatus& Status() const { return _status; }

  std::int64_t Bound() const { return _bound; }
  // Whether the body passed the bound.
  bool Overflowed() const { return _overflowed; }
  // Whether a write failed because the volume is full.
  bool VolumeFull() const { return _volumeFull; }
  // Bytes the server sent, the refused chunk or the announced length
  // included: after an overflow more than the bound.
  std::int64_t Received() const { return _received; }
  // The digest of the bytes taken (all zero when unhashed); the sink then
  // hashes afresh.
  TSha256Digest Finish();

 private:
  void Reset(const Text& path);
  bool Unbuffered();
  bool WritePending();
  void CloseFile();

  TBodyBlocks _blocks;
  // Bytes in the current block, and how many of them the file has.
  std::size_t _filled = 0;
  std::size_t _written = 0;
  std::FILE* _file = nullptr;
  Text _path;
  std::int64_t _bound;
  std::int64_t _received = 0;
  bool _overflowed = false;
  THttpStatus _status;
  bool _volumeFull = false;
};
