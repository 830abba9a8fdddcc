#include "launcher/verified_files.h"

#include <cstdio>
#include <memory>

#include "launcher/constants.h"
#include "platform/filesystem.h"

namespace {

// The name's bytes, with nothing left in them that ends a field or a line.
std::string EncodeName(const Text& name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char byte : ToPathBytes(name)) {
    const auto code = static_cast<unsigned char>(byte);
    if (code <= 0x20 || code == 0x7F || code == '%') {
      encoded += {'%', HEX[code >> 4], HEX[code & 0xF]};
    } else {
      encoded += byte;
    }
  }
  return encoded;
}

std::string LineOf(const std::string& encodedName, const TFileStamp& stamp, const TSha256Digest& digest) {
  return encodedName + ' ' + std::to_string(stamp.size) + ' ' + std::to_string(stamp.modified) + ' ' +
         std::to_string(stamp.volume) + ' ' + std::to_string(stamp.index) + ' ' + Sha256Hex(digest) + '\n';
}

std::string ReadWhole(const Text& path) {
  std::string bytes;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(OpenForReading(path), &std::fclose);
  if (!file) return bytes;
  char piece[64 * 1024];
  std::size_t read = 0;
  while ((read = std::fread(piece, 1, sizeof piece, file.get())) > 0) bytes.append(piece, read);
  return std::ferror(file.get()) ? std::string() : bytes;
}

}  // namespace

void TVerifiedFiles::Load(const Text& path) {
  _loaded = ReadWhole(path);
  _lines.clear();
  for (std::size_t start = 0; start < _loaded.size();) {
    const std::size_t end = _loaded.find('\n', start);
    if (end == std::string::npos) break;  // no line without its end counts
    const std::size_t blank = _loaded.find(' ', start);
    if (blank < end) _lines.emplace(_loaded.substr(start, blank - start), _loaded.substr(start, end + 1 - start));
    start = end + 1;
  }
}

bool TVerifiedFiles::Holds(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest) const {
  const std::string encoded = EncodeName(name);
  const auto found = _lines.find(encoded);
  return found != _lines.end() && found->second == LineOf(encoded, stamp, digest);
}

void TVerifiedFiles::Keep(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest) {
  if (stamp.modified > FileClockNow() - RECORD_SETTLE_SECONDS * FILE_CLOCK_TICKS_PER_SECOND) return;
  _kept += LineOf(EncodeName(name), stamp, digest);
}

bool TVerifiedFiles::Save(const Text& path) const {
  if (_kept == _loaded) return true;
  const Text fresh = path + u".new";
  std::FILE* file = OpenNewFile(fresh);
  if (!file) return false;
  const bool written = std::fwrite(_kept.data(), 1, _kept.size(), file) == _kept.size();
  if (std::fclose(file) == 0 && written && MovePath(fresh, path)) return true;
  DeleteFileForced(fresh);
  return false;
}
