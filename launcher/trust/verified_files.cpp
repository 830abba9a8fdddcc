#include "launcher/trust/verified_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <memory>

#include "launcher/constants.h"
#include "platform/filesystem.h"

namespace {

constexpr char UPPER_HEX[] = "0123456789ABCDEF";
constexpr char LOWER_HEX[] = "0123456789abcdef";

bool NeedsEscape(unsigned code) { return code <= 0x20 || code == 0x7F || code == '%'; }

// Appends the name's bytes, with nothing left in them that ends a field or
// a line. Plain ASCII names, the usual ones, need no conversion first.
void AppendEncodedName(std::string& out, const Text& name) {
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80 && !NeedsEscape(c); })) {
    const std::size_t start = out.size();
    out.resize(start + name.size());
    std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    return;
  }
  for (const char byte : ToPathBytes(name)) {
    const auto code = static_cast<unsigned char>(byte);
    if (NeedsEscape(code)) {
      out += {'%', UPPER_HEX[code >> 4], UPPER_HEX[code & 0xF]};
    } else {
      out += byte;
    }
  }
}

// Two lowercase hexadecimal digits per byte value.
constexpr auto HEX_PAIRS = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (int i = 0; i < 256; ++i) pairs[i] = {LOWER_HEX[i >> 4], LOWER_HEX[i & 0xF]};
  return pairs;
}();

char* PutHexByte(char* at, unsigned char byte) {
  std::memcpy(at, HEX_PAIRS[byte].data(), 2);
  return at + 2;
}

// The stamp behind the encoded name, each number as 16 hexadecimal digits,
// and the blank before the digest: formatted in place, as it runs for every
// listed jar of a warm start.
void AppendStamp(std::string& out, const TFileStamp& stamp) {
  char fields[4 * 17 + 1];
  char* at = fields;
  for (const std::uint64_t value : {static_cast<std::uint64_t>(stamp.size), static_cast<std::uint64_t>(stamp.modified),
                                    stamp.volume, stamp.index}) {
    *at++ = ' ';
    for (int shift = 56; shift >= 0; shift -= 8) at = PutHexByte(at, static_cast<unsigned char>(value >> shift));
  }
  *at++ = ' ';
  out.append(fields, at);
}

void AppendDigest(std::string& out, const TSha256Digest& digest) {
  char hex[2 * 32 + 1];
  char* at = hex;
  for (const unsigned char byte : digest) at = PutHexByte(at, byte);
  *at++ = '\n';
  out.append(hex, at);
}

// The record holds lowercase digits, as Sha256Hex writes them; the listed
// digest may be in either case. Servers list lowercase digits, which compare
// in one go.
bool SameDigest(std::string_view recorded, std::string_view listed) {
  if (recorded == listed) return true;
  if (recorded.size() != listed.size()) return false;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const char digit = recorded[i];
    const char given = listed[i] >= 'A' && listed[i] <= 'F' ? static_cast<char>(listed[i] - 'A' + 'a') : listed[i];
    if (given != digit || !((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
  }
  return true;
}

// The stamp's four fields and the digest, each after a blank, and the line break.
constexpr std::size_t LINE_BYTES_BESIDE_NAME = 4 * 17 + 1 + 2 * sizeof(TSha256Digest) + 1;
// A code unit of a name takes at most 3 bytes: "%XX", or a character of
// UTF-8 (a pair of units takes 4).
constexpr std::size_t MAX_ENCODED_BYTES_PER_UNIT = 3;

}  // namespace

std::size_t TVerifiedFiles::MaxLineBytes(std::size_t nameUnits) {
  return MAX_ENCODED_BYTES_PER_UNIT * nameUnits + LINE_BYTES_BESIDE_NAME;
}

void TVerifiedFiles::Load(const Text& path, std::size_t maxBytes) {
  _loaded = ReadFileUpTo(path, std::min(maxBytes, MAX_RECORD_BYTES)).value_or("");
  _next = 0;
  _kept.clear();
  _sharedLength = 0;
  _diverged = false;
  _lines.clear();
  _indexed = false;
}

std::string_view TVerifiedFiles::LoadedLine(std::string_view encodedName) {
  // The record lists the files in the order of the last run's document, so
  // the next line is almost always the one asked for.
  const std::string_view loaded = _loaded;
  const std::size_t end = loaded.find('\n', _next);
  if (end != std::string::npos && loaded.substr(_next).starts_with(encodedName) &&
      loaded.size() > _next + encodedName.size() && loaded[_next + encodedName.size()] == ' ') {
    const std::string_view line = loaded.substr(_next, end + 1 - _next);
    _next = end + 1;
    return line;
  }
  if (!_indexed) {
    _indexed = true;
    for (std::size_t start = 0; start < loaded.size();) {
      const std::size_t lineEnd = loaded.find('\n', start);
      if (lineEnd == std::string::npos) break;  // no line without its end counts
      const std::size_t blank = loaded.find(' ', start);
      // A line too short for any file is left out: short lines would make
      // the index many times larger than the record.
      if (blank < lineEnd && lineEnd + 1 - start >= MaxLineBytes(0) + 1) _lines.emplace(loaded.substr(start, blank - start), loaded.substr(start, lineEnd + 1 - start));
      start = lineEnd + 1;
    }
  }
  const auto found = _lines.find(encodedName);
  return found == _lines.end() ? std::string_view() : found->second;
}

bool TVerifiedFiles::Confirm(const Text& name, const TFileStamp& stamp, std::string_view sha256) {
  _line.clear();
  AppendEncodedName(_line, name);
  const std::string_view loaded = LoadedLine(_line);
  if (loaded.empty()) return false;
  AppendStamp(_line, stamp);
  const std::size_t digestLength = 2 * sizeof(TSha256Digest);
  if (loaded.size() != _line.size() + digestLength + 1 || !loaded.starts_with(_line) || loaded.back() != '\n' ||
      !SameDigest(loaded.substr(_line.size(), digestLength), sha256))
    return false;
  Append(loaded);
  return true;
}

void TVerifiedFiles::Append(std::string_view line) {
  // While the kept lines are the loaded ones in their order, the new record
  // is a part of the loaded one and nothing is copied.
  if (!_diverged && _loaded.compare(_sharedLength, line.size(), line) == 0) {
    _sharedLength += line.size();
    return;
  }
  if (!_diverged) {
    _kept.assign(_loaded, 0, _sharedLength);
    _diverged = true;
  }
  _kept += line;
}

void TVerifiedFiles::Keep(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest) {
  if (stamp.modified > FileClockNow() - RECORD_SETTLE_SECONDS * FILE_CLOCK_TICKS_PER_SECOND) return;
  _line.clear();
  AppendEncodedName(_line, name);
  AppendStamp(_line, stamp);
  AppendDigest(_line, digest);
  Append(_line);
}

bool TVerifiedFiles::Save(const Text& path) const {
  if (!_diverged && _sharedLength == _loaded.size()) return true;
  const std::string_view kept = _diverged ? std::string_view(_kept) : std::string_view(_loaded).substr(0, _sharedLength);
  const Text fresh = path + PENDING_FILE_SUFFIX;
  std::FILE* file = OpenNewFile(fresh);
  if (!file) return false;
  const bool written = std::fwrite(kept.data(), 1, kept.size(), file) == kept.size();
  if (std::fclose(file) == 0 && written && MovePath(fresh, path)) return true;
  DeleteFileForced(fresh);
  return false;
}
