/*
 * Keeps a record of files, one text line each: encoded name, stamp fields, digest. Load indexes
 * the earlier record by name, Confirm looks a file up in it, and Keep adds a line without
 * consulting it. Both collect lines in _kept, which Save writes out, so names neither confirmed
 * nor kept drop out. Load has to run before Confirm.
 */
#include "launcher/verified_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "launcher/constants.h"
#include "platform/filesystem.h"

namespace {

// Appends the name's bytes, with nothing left in them that ends a field or
// a line. Plain ASCII names, the usual ones, need no conversion first.
void AppendEncodedName(std::string& out, const Text& name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const auto append = [&out](unsigned code) {
    if (code <= 0x20 || code == 0x7F || code == '%') {
      // A blank becomes %20 and a percent sign %25, so the first blank in a line ends the name.
      out += {'%', HEX[code >> 4], HEX[code & 0xF]};
    } else {
      out += static_cast<char>(code);
    }
  };
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
    for (const char16_t c : name) append(c);
  } else {
    for (const char byte : ToPathBytes(name)) append(static_cast<unsigned char>(byte));
  }
}

template <typename TNumber>
void AppendField(std::string& out, TNumber value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out += ' ';
  out.append(digits, end);
}

// The rest of the line behind the encoded name.
void AppendFields(std::string& out, const TFileStamp& stamp, const TSha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  AppendField(out, stamp.size);
  AppendField(out, stamp.modified);
  AppendField(out, stamp.volume);
  AppendField(out, stamp.index);
  out += ' ';
  for (const unsigned char byte : digest) out += {HEX[byte >> 4], HEX[byte & 0xF]};
  out += '\n';
}

std::string ReadWhole(const Text& path) {
  std::string bytes;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(OpenForReading(path), &std::fclose);
  if (!file) return bytes;
  char piece[64 * 1024];
  std::size_t read = 0;
  while ((read = std::fread(piece, 1, sizeof piece, file.get())) > 0) bytes.append(piece, read);
  // A read error discards the bytes got so far, like a file that cannot be opened.
  return std::ferror(file.get()) ? std::string() : bytes;
}

}  // namespace

void TVerifiedFiles::Load(const Text& path) {
  _loaded = ReadWhole(path);
  _lines.clear();
  const std::string_view loaded = _loaded;
  _lines.reserve(static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), '\n')));
  for (std::size_t start = 0; start < loaded.size();) {
    const std::size_t end = loaded.find('\n', start);
    if (end == std::string::npos) break;  // no line without its end counts
    const std::size_t blank = loaded.find(' ', start);
    // Without a blank before the newline the line has no fields and is skipped. The newline stays
    // in the stored line because Confirm compares against one that has it.
    if (blank < end) _lines.emplace(loaded.substr(start, blank - start), loaded.substr(start, end + 1 - start));
    start = end + 1;
  }
}

// _line holds just the encoded name for the lookup, then grows into the full line expected. One
// differing field fails the comparison.
bool TVerifiedFiles::Confirm(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest) {
  _line.clear();
  AppendEncodedName(_line, name);
  const auto found = _lines.find(_line);
  if (found == _lines.end()) return false;
  AppendFields(_line, stamp, digest);
  if (found->second != _line) return false;
  _kept += _line;
  return true;
}

void TVerifiedFiles::Keep(const Text& name, const TFileStamp& stamp, const TSha256Digest& digest) {
  // A file modified within the last RECORD_SETTLE_SECONDS, or dated in the future, gets no line.
  if (stamp.modified > FileClockNow() - RECORD_SETTLE_SECONDS * FILE_CLOCK_TICKS_PER_SECOND) return;
  AppendEncodedName(_kept, name);
  AppendFields(_kept, stamp, digest);
}

bool TVerifiedFiles::Save(const Text& path) const {
  if (_kept == _loaded) return true;
  const Text fresh = path + u".new";
  std::FILE* file = OpenNewFile(fresh);
  if (!file) return false;
  const bool written = std::fwrite(_kept.data(), 1, _kept.size(), file) == _kept.size();
  // fclose comes first so the file is closed even after a short write; only a complete one is
  // moved into place.
  if (std::fclose(file) == 0 && written && MovePath(fresh, path)) return true;
  DeleteFileForced(fresh);
  return false;
}
