#include "platform/filesystem.h"

// What both systems do alike, built on the per-system operations.

#include <algorithm>
#include <memory>

bool CreateOwnFolder(const Text& path) {
  if (const TPathType type = GetPathType(path); type != TPathType::FOLDER && type != TPathType::NONE)
    DeleteFileForced(path);
  return CreateFolder(path);
}

std::optional<std::string> ReadFileUpTo(const Text& path, std::size_t maxBytes) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(OpenForReading(path), &std::fclose);
  if (!file) return std::nullopt;
  // One byte past the bound tells a file that is too large. Room for all of
  // it at once: no copy as it grows.
  std::string bytes;
  if (const std::int64_t size = GetFileSize(path); size > 0)
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), maxBytes)) + 1);
  char piece[16 * 1024];
  while (bytes.size() <= maxBytes) {
    const std::size_t read = std::fread(piece, 1, std::min(sizeof piece, maxBytes + 1 - bytes.size()), file.get());
    if (read == 0) break;
    bytes.append(piece, read);
  }
  if (std::ferror(file.get()) || bytes.size() > maxBytes) return std::nullopt;
  return bytes;
}
