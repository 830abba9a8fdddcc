#include "launcher/install/runtime_extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/move_path_hook.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/platform/zip_builder.h"

namespace {

namespace fs = std::filesystem;

// The runtime's java program below its folder.
const std::string& JAVA = EXPECTED_JAVA_PROGRAM;

// Every path below the folder, relative to it, links not followed.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> paths;
  if (!fs::exists(fs::symlink_status(root))) return paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) paths.insert(item.path().lexically_relative(root).generic_string());
  return paths;
}

class TRuntimeExtractionTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    OpenSplash();
    fs::create_directory(Jre());
  }

  fs::path Jre() const { return folder->Path() / "jre"; }
  // The archive lies in jre/, as the download leaves it; only its entries matter here.
  Text WriteArchive(const std::vector<TZipEntrySpec>& entries) const {
    WriteZip(Jre() / "runtime-1.zip", entries);
    return u"jre/runtime-1.zip";
  }
  bool Installed() const { return fs::is_regular_file(Jre() / "runtime-1" / JAVA); }

  // A usual runtime: its folder first, then what is inside.
  const std::vector<TZipEntrySpec> runtime = {TZipEntrySpec("runtime-1/"), TZipEntrySpec("runtime-1/bin/"),
                                              TZipEntrySpec("runtime-1/" + JAVA, "java").Mode(S_IFREG | 0755),
                                              TZipEntrySpec("runtime-1/lib/"),
                                              TZipEntrySpec("runtime-1/lib/modules", "modules"),
                                              TZipEntrySpec("runtime-1/release", "new")};
};

TEST_F(TRuntimeExtractionTest, CompleteExtractionIsMovedIntoPlaceAndTheStagingFolderGoes) {
  const Text archive = WriteArchive(runtime);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_EQ(Tree(Jre()), (std::set<std::string>{"runtime-1", "runtime-1.zip", "runtime-1/bin", "runtime-1/" + JAVA,
                                                "runtime-1/lib", "runtime-1/lib/modules", "runtime-1/release"}));
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "java");
}

TEST_F(TRuntimeExtractionTest, TheJavaProgramKeepsItsEntrysUnixPermissions) {
  EXPECT_EQ(ExtractRuntime(WriteArchive(runtime), u"runtime-1"), std::nullopt);

  EXPECT_EQ(fs::status(Jre() / "runtime-1" / JAVA).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(TRuntimeExtractionTest, StagingFolderLeftByAnInterruptedRunIsRemovedFirst) {
  folder->WriteFile("jre/.unpacking/runtime-1/" + JAVA, "stale java");
  folder->WriteFile("jre/.unpacking/runtime-1/stale.txt", "from the interrupted run");
  folder->WriteFile("jre/.unpacking/other/file.txt", "from the interrupted run");
  const Text archive = WriteArchive(runtime);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "java");
  EXPECT_FALSE(fs::exists(Jre() / "runtime-1/stale.txt"));
  EXPECT_FALSE(fs::exists(Jre() / "other"));
  EXPECT_FALSE(fs::exists(Jre() / ".unpacking"));
}

TEST_F(TRuntimeExtractionTest, StagedFilesReplaceFilesAndFoldersMerge) {
  folder->WriteFile("jre/runtime-1/release", "old");
  fs::permissions(Jre() / "runtime-1/release", fs::perms::owner_read);
  folder->WriteFile("jre/runtime-1/lib/extra.jar", "not in the archive");
  folder->WriteFile("jre/runtime-0/bin/java", "an earlier runtime");
  const Text archive = WriteArchive(runtime);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_EQ(folder->ReadFile("jre/runtime-1/release"), "new");
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/lib/extra.jar"), "not in the archive");
  EXPECT_EQ(folder->ReadFile("jre/runtime-0/bin/java"), "an earlier runtime");
  EXPECT_TRUE(Installed());
}

// A link in a file's place is replaced, its target left alone.
TEST_F(TRuntimeExtractionTest, StagedFileReplacesALinkAndLeavesItsTarget) {
  folder->WriteFile("elsewhere/target.txt", "keep");
  fs::create_directories(Jre() / "runtime-1/lib");
  fs::create_symlink(folder->Path() / "elsewhere/target.txt", Jre() / "runtime-1/lib/modules");
  const Text archive = WriteArchive(runtime);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_FALSE(fs::is_symlink(Jre() / "runtime-1/lib/modules"));
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/lib/modules"), "modules");
  EXPECT_EQ(folder->ReadFile("elsewhere/target.txt"), "keep");
  EXPECT_TRUE(Installed());
}

TEST_F(TRuntimeExtractionTest, EntriesRefusedOnPurposeAreNoFailure) {
  std::vector<TZipEntrySpec> entries = runtime;
  entries.push_back(TZipEntrySpec("../escaped.txt", "outside"));
  entries.push_back(TZipEntrySpec("runtime-1/lib/link", "/etc/passwd").Mode(ZIP_UNIX_LINK | 0777));
  const Text archive = WriteArchive(entries);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_TRUE(Installed());
  EXPECT_FALSE(fs::exists(fs::symlink_status(Jre() / "runtime-1/lib/link")));
  EXPECT_FALSE(fs::exists(folder->Path() / "escaped.txt"));
}

TEST_F(TRuntimeExtractionTest, BackslashNamesUnpackIntoFolders) {
  std::string java = "runtime-1/" + JAVA;
  std::replace(java.begin(), java.end(), '/', '\\');
  const Text archive = WriteArchive({TZipEntrySpec(java, "java").Mode(S_IFREG | 0755),
                                     TZipEntrySpec("runtime-1\\lib\\modules", "modules")});

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_EQ(Tree(Jre() / "runtime-1"), (std::set<std::string>{"bin", JAVA, "lib", "lib/modules"}));
  EXPECT_TRUE(Installed());
}

// An archive without the runtime's folder is unpacked all the same; the
// client start will miss its java program.
TEST_F(TRuntimeExtractionTest, ArchiveWithoutTheRuntimeFolderIsUnpackedAllTheSame) {
  const Text archive = WriteArchive({TZipEntrySpec("other/bin/java", "java"), TZipEntrySpec("loose.txt", "x")});

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);

  EXPECT_EQ(Tree(Jre()), (std::set<std::string>{"loose.txt", "other", "other/bin", "other/bin/java", "runtime-1.zip"}));
}

// A damaged archive is named as such, not as a file that could not be written.
TEST_F(TRuntimeExtractionTest, DamagedEntryKeepsEverythingOutOfPlace) {
  const std::string content(1000, 'Q');
  std::vector<TZipEntrySpec> entries = runtime;
  entries.push_back(TZipEntrySpec("runtime-1/lib/damaged.jar", content).Stored());
  const Text archive = WriteArchive(entries);
  std::fstream bytes(Jre() / "runtime-1.zip", std::ios::in | std::ios::out | std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(bytes), {});
  bytes.seekp(static_cast<std::streamoff>(whole.find(content) + 500));
  bytes.put('R');  // the CRC no longer matches
  bytes.close();
  folder->WriteFile("jre/runtime-1/lib/extra.jar", "kept");

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), u"The archive is damaged: runtime-1/lib/damaged.jar does not read whole.");

  EXPECT_EQ(Tree(Jre()),
            (std::set<std::string>{"runtime-1", "runtime-1.zip", "runtime-1/lib", "runtime-1/lib/extra.jar"}));
}

// Calls a hook after the bar has moved for the given entry index: the staging
// folder changes behind the run's back, as another launcher's start once
// removed it.
class THookedBackend : public TScriptedBackend {
 public:
  THookedBackend(int index, std::function<void()> hook) : _index(index), _hook(std::move(hook)) {}
  void SetProgressValue(TGadget bar, float value) override {
    TScriptedBackend::SetProgressValue(bar, value);
    if (_calls++ == _index) _hook();
  }

 private:
  int _index;
  int _calls = 0;
  std::function<void()> _hook;
};

// Sorted: runtime-1/, runtime-1/ASSEMBLY, runtime-1/bin/, runtime-1/bin/java,
// runtime-1/lib/, runtime-1/lib/modules, runtime-1/release. Each change is
// made behind the run's back after the given entry; the check before the move
// must find it, and nothing is moved into place.
struct TStagingChange {
  std::string id;
  int afterEntry;
  std::function<void(const fs::path& staging)> change;
  std::string missing;
};

class TStagedTreeTest : public TRuntimeExtractionTest {
 protected:
  void ExpectNeverMovedIntoPlace(const std::vector<TStagingChange>& cases) {
    std::vector<TZipEntrySpec> entries = runtime;
    entries.push_back(TZipEntrySpec("runtime-1/ASSEMBLY", "assembly"));
    const fs::path staging = Jre() / ".unpacking";
    for (const TStagingChange& c : cases) {
      SCOPED_TRACE(c.id);
      fs::remove_all(Jre() / "runtime-1");
      const Text archive = WriteArchive(entries);
      THookedBackend hooked(c.afterEntry, [&] { c.change(staging); });
      splashWindow = hooked.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
      progressBar = hooked.CreateProgressBar(5, 351, 585, 7, splashWindow, 0);
      SetGuiBackend(&hooked);

      EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"),
                FromUtf8(c.missing + " is not in the unpacked runtime as the archive lists it."));

      SetGuiBackend(&gui);
      EXPECT_EQ(Tree(Jre()), (std::set<std::string>{"runtime-1.zip"}));
    }
  }
};

TEST_F(TStagedTreeTest, AStagedFileCutShortIsNeverMovedIntoPlace) {
  ExpectNeverMovedIntoPlace({{"staged file cut short", 5,
                              [](const fs::path& staging) { fs::resize_file(staging / "runtime-1/lib/modules", 3); },
                              "runtime-1/lib/modules"}});
}

// Windows holds the folders being written, so nobody can remove them meanwhile.
TEST_F(TStagedTreeTest, AStagedTreeEmptiedMeanwhileIsNeverMovedIntoPlace) {
  ExpectNeverMovedIntoPlace(
      {{"staging folder removed", 2, [](const fs::path& staging) { fs::remove_all(staging); }, "runtime-1/ASSEMBLY"},
       {"staged folder removed", 6, [](const fs::path& staging) { fs::remove_all(staging / "runtime-1/bin"); },
        "runtime-1/bin/"}});
}

// What stands in the way of a staged item fails the move, and the java
// program, moved last, stays out: the runtime does not count as installed.
TEST_F(TRuntimeExtractionTest, WhatCannotTakeItsPlaceFailsAndTheJavaProgramStaysOut) {
  struct TCase {
    std::string id;
    std::function<void()> obstacle;
    Text failure;
  };
  const TCase cases[] = {
      {"file where a folder goes", [&] { folder->WriteFile("jre/runtime-1/lib", "a file"); },
       u"Could not move runtime-1/lib into place."},
      {"folder where the java program goes", [&] { fs::create_directories(Jre() / "runtime-1" / JAVA); },
       u"Could not move runtime-1/" + FromUtf8(JAVA) + u" into place."}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(Jre());
    c.obstacle();
    fs::create_directories(Jre());
    const Text archive = WriteArchive(runtime);

    EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), c.failure);

    EXPECT_FALSE(Installed());
    EXPECT_FALSE(fs::exists(Jre() / ".unpacking"));
  }
}

// A run killed after any number of moves never leaves the java program in
// place beside a file that is still missing, and the next run, which then
// finds no runtime, completes it. The runtime folder is either new or left
// without its java program; the archive lists the java program first or last,
// so that it comes early in the folder listings whichever order they follow.
TEST_F(TRuntimeExtractionTest, MoveInterruptedAfterAnyEntryNeverLeavesTheJavaProgramBesideAMissingFile) {
  const std::vector<TZipEntrySpec> javaFirst = {
      TZipEntrySpec("runtime-1/" + JAVA, "java"), TZipEntrySpec("runtime-1/bin/keytool", "keytool"),
      TZipEntrySpec("runtime-1/conf/security", "security"), TZipEntrySpec("runtime-1/lib/modules", "modules"),
      TZipEntrySpec("runtime-1/lib/server/libjvm", "jvm"), TZipEntrySpec("runtime-1/release", "new")};
  const std::vector<TZipEntrySpec> javaLast(javaFirst.rbegin(), javaFirst.rend());
  const std::vector<std::pair<std::string, std::function<void()>>> leftovers = {
      {"new runtime folder", [] {}},
      {"runtime folder without its java program", [&] {
         fs::create_directories(Jre() / "runtime-1/bin");
         folder->WriteFile("jre/runtime-1/lib/modules", "old modules");
       }}};
  for (const auto& [leftover, makeLeftover] : leftovers) {
    for (const std::vector<TZipEntrySpec>* entries : {&javaFirst, &javaLast}) {
      bool completed = false;
      int interruptions = 0;
      for (int moves = 0; !completed && moves < 50; ++moves) {
        SCOPED_TRACE(leftover + (entries == &javaFirst ? ", java first" : ", java last") + ", interrupted after " +
                     std::to_string(moves) + " moves");
        fs::remove_all(Jre());
        fs::create_directories(Jre());
        makeLeftover();
        const Text archive = WriteArchive(*entries);
        movesBeforeInterruption = moves;
        try {
          EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);
          completed = true;
        } catch (const TMoveInterrupted&) {
          ++interruptions;
        }
        movesBeforeInterruption.reset();

        if (Installed()) {
          for (const TZipEntrySpec& entry : *entries) EXPECT_EQ(folder->ReadFile("jre/" + entry.name), entry.content);
        }
        if (!completed) {
          ASSERT_FALSE(Installed());
          EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), std::nullopt);
          for (const TZipEntrySpec& entry : *entries) EXPECT_EQ(folder->ReadFile("jre/" + entry.name), entry.content);
        }
      }
      EXPECT_TRUE(completed);
      EXPECT_GT(interruptions, 0);  // the hook is in place
      EXPECT_TRUE(Installed());
    }
  }
}

TEST_F(TRuntimeExtractionTest, RuntimeFolderThatIsALinkTakesNothing) {
  fs::create_directories(folder->Path() / "elsewhere");
  fs::create_directory_symlink(folder->Path() / "elsewhere", Jre() / "runtime-1");
  const Text archive = WriteArchive(runtime);

  EXPECT_EQ(ExtractRuntime(archive, u"runtime-1"), u"Could not move runtime-1 into place.");

  EXPECT_FALSE(Installed());
  EXPECT_TRUE(fs::is_empty(folder->Path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(Jre() / ".unpacking"));
}

TEST_F(TRuntimeExtractionTest, ArchiveThatDoesNotOpenIsNoFailureAndExtractsNothing) {
  folder->WriteFile("jre/runtime-1.zip", "<html>not found</html>");
  folder->WriteFile("jre/.unpacking/runtime-1/" + JAVA, "stale java");

  EXPECT_EQ(ExtractRuntime(u"jre/runtime-1.zip", u"runtime-1"), std::nullopt);

  EXPECT_EQ(Tree(Jre()), std::set<std::string>{"runtime-1.zip"});
}

}  // namespace
