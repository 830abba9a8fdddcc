// The zip reader: open, list, and extract every entry the way the runtime
// provisioning does ("jre/" + stored name, letter case ignored), in a fresh
// temporary folder per input.
//
// Holds: entry names come in ascending order and only inside the index
// range; after extraction the folder holds only the archive, an untouched
// file beside it and jre/, and below jre/ only regular files and folders,
// none with setuid, setgid or sticky bits; no single allocation exceeds what
// the input's size can justify (under a sanitizer, which can watch them).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "launcher/constants.h"
#include "platform/zip_reader.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_folder.h"

// The sanitizers' allocation hooks; present only in sanitizer builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

const std::string OUTSIDE_CONTENT = "must stay as it is";
// Buffers of a fixed size (a name of up to 64 KiB, inflate's window) plus a
// bounded amount per input byte.
constexpr std::size_t FIXED_ALLOCATION_ALLOWANCE = 1 << 20;
constexpr std::size_t ALLOCATION_PER_INPUT_BYTE = 64;
// Extracted files are capped so that a small archive that inflates to
// gigabytes does not fill the disk; such a write fails like a full disk.
constexpr rlim_t FILE_SIZE_LIMIT = 8 << 20;

bool watching = false;
std::size_t largestAllocation = 0;

void OnMalloc(const volatile void*, std::size_t size) {
  if (watching && size > largestAllocation) largestAllocation = size;
}
void OnFree(const volatile void*) {}

void CheckTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const std::set<fs::path> expectedTop = {root / "archive.zip", root / "outside.txt", root / ToUtf8(JRE_FOLDER)};
  for (const auto& entry : fs::directory_iterator(root))
    Require(expectedTop.count(entry.path()) == 1, "written outside jre/: " + entry.path().string());

  const fs::path jre = root / ToUtf8(JRE_FOLDER);
  if (!fs::exists(fs::symlink_status(jre))) return;
  Require(fs::is_directory(fs::symlink_status(jre)), "jre is not a folder");
  for (auto it = fs::recursive_directory_iterator(jre); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    Require(lstat(it->path().c_str(), &info) == 0, "cannot stat " + it->path().string());
    Require(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode), "neither file nor folder: " + it->path().string());
    Require((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, "special mode bits on " + it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const rlimit limit{FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_IGN);
  if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TTempFolder folder;
  folder.WriteFile("archive.zip", std::string(reinterpret_cast<const char*>(data), size));
  folder.WriteFile("outside.txt", OUTSIDE_CONTENT);
  {
    TCurrentDirGuard inFolder(folder.Path());
    largestAllocation = 0;
    watching = true;
    TZipReader zip;
    if (zip.Open(u"archive.zip")) {
      const int count = zip.EntryCount();
      Require(zip.EntryName(-1).empty() && zip.EntryName(count).empty(), "a name outside the index range");
      Text previous;
      for (int i = 0; i < count; ++i) {
        const Text name = zip.EntryName(i);
        Require(i == 0 || previous <= name, "names out of order at " + std::to_string(i));
        zip.ExtractToFile(name, JRE_FOLDER + u"/" + name, true, "");
        previous = name;
      }
      zip.Close();
      Require(zip.EntryCount() == 0, "entries listed after Close");
    }
    watching = false;
    const std::size_t allowed = FIXED_ALLOCATION_ALLOWANCE + ALLOCATION_PER_INPUT_BYTE * size;
    Require(largestAllocation <= allowed, "an allocation of " + std::to_string(largestAllocation) +
                                              " bytes for an input of " + std::to_string(size));
  }
  CheckTree(folder.Path());
  Require(folder.ReadFile("outside.txt") == OUTSIDE_CONTENT, "the file beside the archive changed");
  return 0;
}
