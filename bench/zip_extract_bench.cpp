// Time per entry of unpacking a runtime archive the way the launcher does:
// every entry by index (EntryCount, EntryName, ExtractToFile with
// case-insensitive lookup) into "jre/" + its name. The time per entry must
// not grow with the number of entries.
//
// Usage: zip_extract_bench [entry count ...]   (default: 200 20000)
// Each count is timed over three passes and the best pass is reported.

#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/zip_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES_PER_FOLDER = 100;
constexpr unsigned long UNIX_HOST_VERSION = (3 << 8) | 20;

// Folders of FILES_PER_FOLDER small class-like files, each folder entry
// before its files, as archivers write them.
bool WriteArchive(const fs::path& path, int entryCount) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  const std::string content(300, 'k');
  bool ok = true;
  for (int i = 0; ok && i < entryCount; ++i) {
    const int folder = i / (FILES_PER_FOLDER + 1);
    const bool isFolder = i % (FILES_PER_FOLDER + 1) == 0;
    const std::string name = "runtime/pkg" + std::to_string(folder) + "/" +
                             (isFolder ? std::string() : "Class" + std::to_string(i) + ".class");
    zip_fileinfo info{};
    info.tmz_date = {0, 0, 12, 1, 5, 2024};
    info.external_fa = static_cast<unsigned long>((isFolder ? 040755 : 0100644)) << 16;
    ok = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                 nullptr, 0, UNIX_HOST_VERSION, 0, 0) == ZIP_OK &&
         (isFolder || zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK) &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

double Microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

struct TTiming {
  Clock::duration open;
  Clock::duration extract;
};

// One pass over the archive as the launcher makes it; nullopt when an entry was not written.
std::optional<TTiming> ExtractAll(const fs::path& archive) {
  fs::create_directory("jre");
  TZipReader reader;
  const auto opening = Clock::now();
  if (!reader.Open(FromUtf8(archive.string()))) return std::nullopt;
  const auto extracting = Clock::now();
  const int count = reader.EntryCount();
  bool written = true;
  for (int i = 0; i < count; ++i) {
    const Text name = reader.EntryName(i);
    written = reader.ExtractToFile(name, u"jre/" + name, true, "") == TZipExtraction::WRITTEN && written;
  }
  const auto done = Clock::now();
  reader.Close();
  fs::remove_all("jre");
  if (!written) return std::nullopt;
  return TTiming{extracting - opening, done - extracting};
}

// The best of a few passes, so that a busy moment of the machine counts less.
bool Run(const fs::path& folder, int entryCount, int passes) {
  const fs::path archive = folder / ("runtime-" + std::to_string(entryCount) + ".zip");
  if (!WriteArchive(archive, entryCount)) {
    std::fprintf(stderr, "cannot write %s\n", archive.c_str());
    return false;
  }
  std::optional<TTiming> best;
  for (int pass = 0; pass < passes; ++pass) {
    const auto timing = ExtractAll(archive);
    if (!timing) {
      std::fprintf(stderr, "%s: not every entry was written\n", archive.c_str());
      return false;
    }
    if (!best || timing->open + timing->extract < best->open + best->extract) best = timing;
  }
  fs::remove(archive);
  std::printf("%6d entries, best of %d: open %9.1f us (%5.2f us/entry), extract %11.1f us (%6.2f us/entry)\n",
              entryCount, passes, Microseconds(best->open), Microseconds(best->open) / entryCount,
              Microseconds(best->extract), Microseconds(best->extract) / entryCount);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {200, 20000};
  constexpr int PASSES = 3;

  std::string pattern = (fs::temp_directory_path() / "ondaro-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path folder = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(folder);  // the launcher extracts relative to its folder

  bool ok = true;
  for (const int count : counts) ok = count > 0 && Run(folder, count, PASSES) && ok;

  fs::current_path(previous);
  fs::remove_all(folder);
  return ok ? 0 : 1;
}
