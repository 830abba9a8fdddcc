// Unpacking a runtime archive the way the launcher does, beside a plain
// create-and-write loop of the same files, interleaved, on the system it runs
// on (scripts/bench --windows runs it under Wine, where each file-system call
// is a round trip to the Wine server and the launcher's extra calls show).
//
// Usage: unpack_bench [entries [bytes [rounds]]]   (default: 2000 4096 5)
// Prints one line per round and then the medians, in milliseconds:
//   median unpack <ms> plain <ms>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/zip_reader.h"
#include "tests/platform/zip_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES_PER_FOLDER = 100;

std::string FileName(int index) {
  return "rt-1/pkg" + std::to_string(index / FILES_PER_FOLDER) + "/Class" + std::to_string(index) + ".class";
}

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// As the launcher unpacks into its staging folder: every entry by index.
double Unpack(const fs::path& archive, int expected) {
  const auto start = Clock::now();
  TZipReader reader;
  if (!reader.Open(FromUtf8(archive.string()))) return -1;
  int written = 0;
  for (int i = 0; i < reader.EntryCount(); ++i) {
    const Text name = reader.EntryName(i);
    if (reader.ExtractToFile(name, u"jre/.unpacking/" + name, true, "") == TZipExtraction::WRITTEN) ++written;
  }
  reader.Close();
  const double time = Milliseconds(Clock::now() - start);
  return written == expected ? time : -1;
}

// The same files, each folder made once, each file created and written.
double Plain(int files, const std::string& content) {
  const auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    const fs::path path = fs::path("plain") / FileName(i);
    if (i % FILES_PER_FOLDER == 0) fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    if (!file) return -1;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  return Milliseconds(Clock::now() - start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 4096;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (files <= 0 || bytes < 0 || rounds <= 0) return 2;
  const std::string content(static_cast<std::size_t>(bytes), 'k');
  std::vector<TZipEntrySpec> entries;
  for (int i = 0; i < files; ++i) {
    if (i % FILES_PER_FOLDER == 0) entries.push_back(TZipEntrySpec(FileName(i).substr(0, FileName(i).rfind('/') + 1)));
    entries.push_back(TZipEntrySpec(FileName(i), content));
  }
  const fs::path archive = "unpack-bench.zip";
  WriteZip(archive, entries);
  const int expected = static_cast<int>(entries.size());

  std::vector<double> unpacked, plain;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all("jre");
    fs::remove_all("plain");
    // Each goes first in every other round.
    const bool unpackFirst = round % 2 == 0;
    double u = 0, p = 0;
    if (unpackFirst) u = Unpack(archive, expected);
    p = Plain(files, content);
    if (!unpackFirst) u = Unpack(archive, expected);
    if (u < 0 || p < 0) {
      std::printf("round %d: not every file was written\n", round);
      return 1;
    }
    unpacked.push_back(u);
    plain.push_back(p);
    std::printf("round %d unpack %.1f plain %.1f\n", round, u, p);
    std::fflush(stdout);
  }
  fs::remove_all("jre");
  fs::remove_all("plain");
  fs::remove(archive);
  std::printf("median unpack %.1f plain %.1f\n", Median(unpacked), Median(plain));
  return 0;
}
