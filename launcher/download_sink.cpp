#include "launcher/download_sink.h"

#include <algorithm>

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

TDownloadSink::TDownloadSink(std::int64_t bound, bool hashed) : _bound(std::max<std::int64_t>(bound, 0)) {
  if (hashed) _hasher.emplace();
}

TDownloadSink::~TDownloadSink() { Close(); }

void TDownloadSink::Reset(const Text& path) {
  Close();
  _path = path;
  _received = 0;
  _overflowed = false;
  if (_hasher) _hasher.emplace();
}

// The C library would ignore the size without a buffer of our own.
void TDownloadSink::UseLargeBuffer() {
  if (!_file) return;
  if (!_buffer) _buffer = std::make_unique<char[]>(DOWNLOAD_WRITE_BUFFER_SIZE);
  std::setvbuf(_file, _buffer.get(), _IOFBF, DOWNLOAD_WRITE_BUFFER_SIZE);
}

bool TDownloadSink::Open(const Text& path) {
  Reset(path);
  _file = OpenNewFile(path);
  UseLargeBuffer();
  return _file != nullptr;
}

bool TDownloadSink::Resume(const Text& path) {
  Reset(path);
  _file = OpenForAppending(path);
  UseLargeBuffer();
  if (!_file || std::fseek(_file, 0, SEEK_SET) != 0) return Restart();
  char chunk[64 * 1024];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, _file)) > 0;) {
    _received += static_cast<std::int64_t>(got);
    if (_hasher) _hasher->Update(chunk, got);
  }
  // A read error would leave bytes out of the digest: start afresh.
  if (std::ferror(_file) || std::fseek(_file, 0, SEEK_END) != 0) return Restart();
  return true;
}

bool TDownloadSink::Restart() { return Open(_path); }

void TDownloadSink::Close() {
  if (_file) std::fclose(_file);
  _file = nullptr;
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
  // Hashed only what was written: a short write (full disk) ends the
  // transfer, and the size check then fails anyway.
  const std::size_t written = std::fwrite(data, 1, size, _file);
  if (_hasher) _hasher->Update(data, written);
  return written;
}

void TDownloadSink::RefuseAnnounced(std::int64_t announced) {
  _overflowed = true;
  _received = std::max({_received, announced, _bound + 1});
}

TSha256Digest TDownloadSink::Finish() { return _hasher ? _hasher->Finish() : TSha256Digest{}; }
