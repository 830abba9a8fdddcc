#include "launcher/transfer/download_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "launcher/constants.h"
#include "platform/filesystem.h"

std::optional<TListedDigest> ReadListedDigest(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  const std::optional<TSha256Digest> digest = ParseSha256(utf8);
  return TListedDigest{digest ? Text() : FromUtf8(utf8), digest};
}

Text ExpectedHex(const TListedDigest& listed) {
  return listed.digest ? FromBytes(Sha256Hex(*listed.digest)) : listed.text;
}

bool Matches(const TListedDigest& listed, const TSha256Digest& digest) {
  return listed.digest && *listed.digest == digest;
}

TDownloadSink::TDownloadSink(std::int64_t bound, bool hashed)
    : _blocks(hashed), _bound(std::max<std::int64_t>(bound, 0)) {}

TDownloadSink::~TDownloadSink() { CloseFile(); }

void TDownloadSink::Reset(const Text& path) {
  CloseFile();
  _blocks.Drop();
  _filled = _written = 0;
  _path = path;
  _received = 0;
  _overflowed = false;
  _volumeFull = false;
}

// The blocks are the file's buffer: a second one in the C library would
// only copy every byte once more.
bool TDownloadSink::Unbuffered() { return _file && std::setvbuf(_file, nullptr, _IONBF, 0) == 0; }

// A short write (full disk) ends the transfer, and the size check then fails
// anyway; the bytes that did not reach the file leave the digest too, which
// is thus always that of the file.
bool TDownloadSink::WritePending() {
  const std::size_t count = _filled - _written;
  errno = 0;
  const std::size_t done = std::fwrite(_blocks.Current() + _written, 1, count, _file);
  _filled = _written += done;
  if (done != count && errno == ENOSPC) _volumeFull = true;
  return done == count;
}

void TDownloadSink::CloseFile() {
  if (!_file) return;
  WritePending();
  std::fclose(_file);
  _file = nullptr;
}

bool TDownloadSink::Open(const Text& path) {
  Reset(path);
  _file = OpenNewFile(path);
  return Unbuffered();
}

// The kept bytes are read into the blocks as if they had just arrived, so
// they are hashed first and in turn; they are in the file already.
bool TDownloadSink::Resume(const Text& path) {
  Reset(path);
  _file = OpenForAppending(path);
  if (!Unbuffered() || std::fseek(_file, 0, SEEK_SET) != 0) return Restart();
  for (;;) {
    if (_filled == DOWNLOAD_BLOCK_SIZE) {
      _blocks.Pass();
      _filled = _written = 0;
    }
    const std::size_t got = std::fread(_blocks.Current() + _filled, 1, DOWNLOAD_BLOCK_SIZE - _filled, _file);
    if (got == 0) break;
    _filled = _written = _filled + got;
    _received += static_cast<std::int64_t>(got);
  }
  // A read error would leave bytes out of the digest: start afresh.
  if (std::ferror(_file) || std::fseek(_file, 0, SEEK_END) != 0) return Restart();
  return true;
}

bool TDownloadSink::Restart() { return Open(_path); }

void TDownloadSink::Close() {
  CloseFile();
  _blocks.Settle();
}

std::size_t TDownloadSink::Take(const char* data, std::size_t size) {
  const auto length = static_cast<std::int64_t>(size);
  // The refused chunk counts, so that the size shown is past the bound.
  const bool fits = length <= _bound - _received;
  _received += length;
  if (!fits) {
    _overflowed = true;
    return 0;
  }
  if (!_file) return 0;
  for (std::size_t taken = 0; taken < size;) {
    if (_filled == DOWNLOAD_BLOCK_SIZE) {
      _blocks.Pass();
      _filled = _written = 0;
    }
    const std::size_t part = std::min(size - taken, DOWNLOAD_BLOCK_SIZE - _filled);
    std::memcpy(_blocks.Current() + _filled, data + taken, part);
    _filled += part;
    taken += part;
    if (_filled == DOWNLOAD_BLOCK_SIZE && !WritePending()) return 0;
  }
  return size;
}

void TDownloadSink::RefuseAnnounced(std::int64_t announced) {
  _overflowed = true;
  _received = std::max({_received, announced, _bound + 1});
}

// Bytes the file does not have yet are written first: they leave the block
// when the hashing starts afresh.
TSha256Digest TDownloadSink::Finish() {
  if (_file) WritePending();
  const TSha256Digest digest = _blocks.Finish(_filled);
  _filled = _written = 0;
  return digest;
}
