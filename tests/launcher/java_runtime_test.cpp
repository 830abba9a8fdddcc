#include "launcher/install/java_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/xml/xml.h"
#include "platform/sha256.h"
#include "tests/launcher/free_space_hook.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/platform/zip_builder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/http_test_server.h"
#include "tests/support/system_kind.h"

namespace {

namespace fs = std::filesystem;

const std::string SEPARATOR_LINE = "Info: " + ToLowBytes(SEPARATOR);
// The runtime's java program below its folder.
const std::string& JAVA = EXPECTED_JAVA_PROGRAM;

std::vector<std::string> RuntimeLog(const std::string& name) {
  return {"Info: ", SEPARATOR_LINE, "Info: JRE UPDATE", SEPARATOR_LINE, "Info: Requested JRE: " + name};
}

std::set<std::string> FolderNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Document(const std::string& jres) { return "<version><date>d</date><libs/>" + jres + "</version>"; }

struct TZipItem {
  std::string name;
  std::string content;
  mode_t mode = 0;  // Unix mode with file type; 0: no Unix attributes
};

// A real zip archive, entries in the given order, deflated.
std::string ZipBytes(const fs::path& scratch, const std::vector<TZipItem>& items) {
  std::vector<TZipEntrySpec> entries;
  for (const TZipItem& item : items) entries.push_back(TZipEntrySpec(item.name, item.content).Mode(item.mode));
  WriteZip(scratch, entries);
  std::string bytes;
  {
    std::ifstream in(scratch, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(scratch);
  return bytes;
}

std::string HexOf(const std::string& bytes) {
  TSha256 hasher;
  hasher.Update(bytes.data(), bytes.size());
  return Sha256Hex(hasher.Finish());
}

class TJavaRuntimeTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    AttachLog();
    UseServer(server);
    OpenSplash();
  }
  void TearDown() override {
    volumeFreeBytes.reset();
    TLauncherTest::TearDown();
  }

  void UseRuntime(const std::string& name) {
    UseDocument(Document("<jres><jre platform=\"win64\">" + name + "</jre></jres>"));
  }
  std::string Target(const std::string& name) const { return "/update/getfile?jre=" + name; }
  // Where the archive is asked for when the document lists its digest.
  std::string ContentTarget(const std::string& name, const std::string& bytes) const {
    return Target(name) + "&sha256=" + HexOf(bytes);
  }
  // An archive kept outside the working folder until the server hands it out.
  std::string Archive(const std::vector<TZipItem>& items) const { return ZipBytes(scratch.Path() / "a.zip", items); }

  std::vector<float> BarValues() const { return gui.Gadget(progressBar).progressValues; }
  std::vector<float> LastBarValues(std::size_t count) const {
    const std::vector<float> values = BarValues();
    if (values.size() < count) return values;
    return std::vector<float>(values.end() - static_cast<std::ptrdiff_t>(count), values.end());
  }

  THttpTestServer server;
  TTempFolder scratch;
};

struct TFindCase {
  const char* id;
  std::string jres;
  bool found;
  Text jre;
  std::int64_t size;
};

class TFindJavaRuntimeTest : public TJavaRuntimeTest, public ::testing::WithParamInterface<TFindCase> {};

TEST_P(TFindJavaRuntimeTest, TakesTheFirstChildWithPlatformWin64) {
  const TFindCase& c = GetParam();
  UseDocument(Document(c.jres));
  const std::optional<TJavaRuntime> runtime = FindJavaRuntime();
  ASSERT_EQ(runtime.has_value(), c.found);
  if (!runtime) return;
  EXPECT_EQ(runtime->jre, c.jre);
  EXPECT_EQ(runtime->size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, TFindJavaRuntimeTest,
    ::testing::Values(
        TFindCase{"NoJres", "", false, u"", 0},
        TFindCase{"EmptyJres", "<jres> <!-- none --> </jres>", false, u"", 0},
        TFindCase{"NoWin64", "<jres><jre platform=\"linux64\">a.zip</jre><jre>b.zip</jre></jres>", false, u"", 0},
        TFindCase{"PlatformCaseDiffers", "<jres><jre platform=\"Win64\">a.zip</jre></jres>", false, u"", 0},
        TFindCase{"OnlyTheFirstJresCounts",
                  "<jres><jre platform=\"x\">a.zip</jre></jres><jres><jre platform=\"win64\">b.zip</jre></jres>", false,
                  u"", 0},
        TFindCase{"FirstOfTwoWins",
                  "<jres><jre platform=\"win64\" size=\"5\">a.zip</jre><jre platform=\"win64\" size=\"6\">b.zip</jre>"
                  "</jres>",
                  true, u"a.zip", 5},
        TFindCase{"AnyElementName", "<jres><jre platform=\"Win64\">a.zip</jre><any platform=\"win64\">b.zip</any></jres>",
                  true, u"b.zip", 0},
        TFindCase{"TextUntrimmedSizeAsByteCount",
                  "<jres><jre platform=\"win64\" size=\" 12abc\">\n  r&amp;1.zip \n</jre></jres>", true,
                  u"\n  r&1.zip \n", 12}),
    [](const auto& info) { return std::string(info.param.id); });

// No usable runtime: error line, box with the splash still shown, Quit.
class TNoRuntimeTest : public TJavaRuntimeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TNoRuntimeTest, EndsTheRunWithItsMessage) {
  UseDocument(Document(GetParam()));

  EXPECT_PROGRAM_ENDS(UpdateJavaRuntime());

  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(FolderNames(folder->Path()), (std::set<std::string>{"bootstrap.log", "jre"}));
  EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
  EXPECT_EQ(gui.MessageBoxes(),
            std::vector<Text>{u"Failed to start ondaro client. No 64 bit JRE found in version.xml file."});
  EXPECT_TRUE(gui.Gadget(splashWindow).visible);
  EXPECT_EQ(BarValues(), std::vector<float>{0.0f});
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error: No 64 bit JRE found in version.xml file. Please contact " + ToLowBytes(SUPPORT_EMAIL));
  EXPECT_EQ(lines[1].rfind("Info: [Logger] Statistics:", 0), 0u) << lines[1];
  EXPECT_EQ(versionDoc, nullptr);
}

// The archive's name follows a library name's rules: on Windows none that
// the system would store under another name or open as something else.
std::vector<std::string> NoRuntimeDocuments() {
  std::vector<std::string> documents = {
      "", "<jres/>", "<jres><jre platform=\"linux64\">a.zip</jre></jres>",
      "<jres><jre platform=\"Win64\">a.zip</jre></jres>", "<jres><jre platform=\"win64\"></jre></jres>",
      "<jres><jre platform=\"win64\"></jre><jre platform=\"win64\">b.zip</jre></jres>",
      "<jres><jre platform=\"win64\">sub/a.zip</jre></jres>", "<jres><jre platform=\"win64\">..\\a.zip</jre></jres>",
      "<jres><jre platform=\"win64\">..</jre></jres>"};
  if (ON_WINDOWS) {
    for (const char* name : {"rt.zip.", "rt.zip ", "NUL.zip", "C:rt.zip", "rt.zip:ads", "rt|1.zip"})
      documents.push_back(std::string("<jres><jre platform=\"win64\">") + name + "</jre></jres>");
  }
  return documents;
}

INSTANTIATE_TEST_SUITE_P(Documents, TNoRuntimeTest, ::testing::ValuesIn(NoRuntimeDocuments()));

TEST_F(TJavaRuntimeTest, InstalledRuntimeRunsTheBarToFullWithoutDownloading) {
  folder->WriteFile("jre/runtime-1/" + JAVA, "installed");
  // What a run ended after the java program's move but before its clean-up leaves.
  fs::create_directories(folder->Path() / "jre/.unpacking/runtime-1/lib");
  folder->WriteFile("jre/runtime-1.zip", "the archive");
  // And what a cut download leaves, once the runtime came some other way.
  folder->WriteFile("jre/.runtime-1.zip.partial", "the arch");
  folder->WriteFile("jre/.runtime-1.zip.validator", "11\nETag: \"v1\"\n");
  // And one of an archive an older release named.
  folder->WriteFile("jre/.runtime-0.zip.partial", "the old arch");
  UseRuntime("runtime-1.zip");

  UpdateJavaRuntime();

  EXPECT_EQ(jrePath, u"jre/runtime-1");
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  EXPECT_EQ(FolderNames(folder->Path() / "jre" / "runtime-1"), std::set<std::string>{"bin"});
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "installed");
  std::vector<float> expected{0.0f};
  for (int i = 1; i <= 20; ++i) expected.push_back(static_cast<float>(i * 0.05));
  expected.push_back(1.0f);
  EXPECT_EQ(BarValues(), expected);
  EXPECT_FLOAT_EQ(expected[1], 0.05f);
  EXPECT_EQ(expected[20], 1.0f);
  EXPECT_EQ(LogLines(), Concat(RuntimeLog("runtime-1.zip"),
                               {"Info: Found the JRE installed on jre/runtime-1. Skipping new JRE download from server."}));
}

TEST_F(TJavaRuntimeTest, DownloadedArchiveIsUnpackedAndDeleted) {
  server.Route(Target("runtime-1.zip"),
               Answer(Archive({
                    {"../escaped.txt", "outside", S_IFREG | 0644},
                    {"runtime-1/", "", S_IFDIR | 0755},
                    {"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755},
                    {"runtime-1/release", "JAVA_VERSION=\"21\"\n", S_IFREG | 0644},
                })));
  UseRuntime("runtime-1.zip");

  UpdateJavaRuntime();

  EXPECT_EQ(jrePath, u"jre/runtime-1");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("runtime-1.zip")});
  EXPECT_EQ(FolderNames(folder->Path()), (std::set<std::string>{"bootstrap.log", "jre"}));
  EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/release"), "JAVA_VERSION=\"21\"\n");
  EXPECT_TRUE(IsExecutable(folder->Path() / "jre/runtime-1" / JAVA));

  // Start, download reports (each within 0 to 1), reset, then i × (1/4).
  const std::vector<float> values = BarValues();
  ASSERT_GE(values.size(), 6u);
  EXPECT_EQ(values.front(), 0.0f);
  for (const float value : values) {
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 1.0f);
  }
  EXPECT_EQ(LastBarValues(5), (std::vector<float>{0.0f, 0.0f, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(LogLines(), Concat(RuntimeLog("runtime-1.zip"), {
                                                                 "Info: Downloading JRE ...",
                                                                 "Info: Extracting arhive file runtime-1.zip...",
                                                                 "Info: Deleting JRE archive file runtime-1.zip...",
                                                             }));
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A link planted at jre/<archive> is replaced by the download, never
// written through: what it leads to keeps its content, a dangling one
// creates nothing, and the runtime is still installed.
TEST_F(TJavaRuntimeTest, DownloadReplacesALinkAtTheArchivePathWithoutWritingThroughIt) {
  const TTempFolder outside;
  const fs::path victim = outside.WriteFile("victim.txt", "outside content");
  server.Route(Target("runtime-1.zip"), Answer(Archive({{"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755}})));
  UseRuntime("runtime-1.zip");
  for (const fs::path& target : {victim, outside.Path() / "created.zip"}) {
    SCOPED_TRACE(target.string());
    fs::remove_all(folder->Path() / "jre");
    fs::create_directory(folder->Path() / "jre");
    fs::create_symlink(target, folder->Path() / "jre/runtime-1.zip");

    UpdateJavaRuntime();

    EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
    EXPECT_EQ(outside.ReadFile("victim.txt"), "outside content");
    EXPECT_EQ(FolderNames(outside.Path()), std::set<std::string>{"victim.txt"});
  }
}

// A link at jre/ is no runtime folder: a real folder takes its place, and
// the folder it leads to loses nothing (not even a staging folder of its
// own) and gains nothing. Through the link, an installed-looking runtime
// there would have been started.
TEST_F(TJavaRuntimeTest, LinkAtTheRuntimeFolderIsReplacedAndItsTargetKept) {
  const TTempFolder outside;
  outside.WriteFile(".unpacking/kept.txt", "staged elsewhere");
  outside.WriteFile("runtime-1/" + JAVA, "not ours");
  fs::create_directory_symlink(outside.Path(), folder->Path() / "jre");
  server.Route(Target("runtime-1.zip"), Answer(Archive({{"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755}})));
  UseRuntime("runtime-1.zip");

  UpdateJavaRuntime();

  EXPECT_EQ(fs::symlink_status(folder->Path() / "jre").type(), fs::file_type::directory);
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("runtime-1.zip")});
  EXPECT_EQ(FolderNames(outside.Path()), (std::set<std::string>{".unpacking", "runtime-1"}));
  EXPECT_EQ(outside.ReadFile(".unpacking/kept.txt"), "staged elsewhere");
  EXPECT_EQ(outside.ReadFile("runtime-1/" + JAVA), "not ours");
}

// The download is the longest wait of a first start: the bar must move
// while it runs and be full once it is complete, before the reset that
// starts the extraction.
TEST_F(TJavaRuntimeTest, BarFollowsTheDownloadAndIsFullWhenItCompletes) {
  std::string payload(2 * 1024 * 1024, '\0');
  unsigned state = 12345;
  for (char& byte : payload) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  server.Route(Target("runtime-1.zip"),
               Answer(Archive({{"runtime-1/", "", S_IFDIR | 0755}, {"runtime-1/payload.bin", payload, S_IFREG | 0644}})));
  UseRuntime("runtime-1.zip");

  UpdateJavaRuntime();

  ASSERT_EQ(folder->ReadFile("jre/runtime-1/payload.bin"), payload);
  // Start 0, the download's values, the reset to 0, then i × (1/2) per entry.
  const std::vector<float> values = BarValues();
  ASSERT_GE(values.size(), 5u);
  EXPECT_EQ(LastBarValues(3), (std::vector<float>{0.0f, 0.0f, 0.5f}));
  const std::vector<float> download(values.begin() + 1, values.end() - 3);
  ASSERT_FALSE(download.empty()) << "no progress reported during the download";
  EXPECT_TRUE(std::any_of(download.begin(), download.end(), [](float value) { return value > 0.0f; }))
      << "the bar stayed at 0 during the download";
  EXPECT_EQ(download.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(download.begin(), download.end()));
}

// A folder left half unpacked by an earlier run, or made by hand, lacks the
// java program: the runtime is fetched and unpacked over it.
TEST_F(TJavaRuntimeTest, RuntimeFolderWithoutItsJavaProgramIsNotInstalled) {
  struct TCase {
    std::string id;
    std::vector<std::string> folders;  // below jre/runtime-1
    std::vector<std::string> files;    // below jre/runtime-1, with the content "old"
  };
  const TCase cases[] = {{"empty", {""}, {}},
                         {"bin only", {"bin"}, {"release"}},
                         {"java is a folder", {JAVA}, {}},
                         {"partly unpacked", {}, {"release", "lib/modules", "lib/other"}}};
  server.Route(Target("runtime-1.zip"), Answer(Archive({{"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755},
                                                        {"runtime-1/lib/modules", "modules", S_IFREG | 0644},
                                                        {"runtime-1/release", "21", S_IFREG | 0644}})));
  UseRuntime("runtime-1.zip");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(folder->Path() / "jre");
    for (const std::string& name : c.folders) fs::create_directories(folder->Path() / "jre/runtime-1" / name);
    for (const std::string& name : c.files) folder->WriteFile("jre/runtime-1/" + name, "old");
    const std::size_t requests = server.Targets().size();

    UpdateJavaRuntime();

    EXPECT_EQ(server.Targets().size(), requests + 1);
    if (c.id == "java is a folder") {
      // A file cannot take a folder's place: the runtime stays uninstalled.
      EXPECT_TRUE(fs::is_directory(folder->Path() / ("jre/runtime-1/" + JAVA)));
      continue;
    }
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/lib/modules"), "modules");
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/release"), "21");
    // Files the archive does not hold stay as they were.
    if (c.id == "partly unpacked") {
      EXPECT_EQ(folder->ReadFile("jre/runtime-1/lib/other"), "old");
    }
    EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  }
}

TEST_F(TJavaRuntimeTest, ExtractionBarEndsOneStepShortOfFull) {
  struct TCase {
    std::string name;
    int entries;
    float last;
  };
  for (const TCase& c : {TCase{"one.zip", 1, 0.0f}, TCase{"three.zip", 3, 2.0f * (1.0f / 3.0f)},
                         TCase{"seven.zip", 7, 6.0f * (1.0f / 7.0f)}}) {
    SCOPED_TRACE(c.name);
    std::vector<TZipItem> items;
    for (int i = 0; i < c.entries; ++i) items.push_back({c.name + "-dir/file" + std::to_string(i), "x"});
    server.Route(Target(c.name), Answer(Archive(items)));
    UseRuntime(c.name);

    UpdateJavaRuntime();

    EXPECT_EQ(BarValues().back(), c.last);
    EXPECT_FALSE(fs::exists(folder->Path() / "jre" / c.name));
  }
}

// The server's error page is no archive: nothing is unpacked and the file
// goes; jrePath still names the folder the client start will miss.
TEST_F(TJavaRuntimeTest, FailedDownloadUnpacksNothingAndDeletesTheFile) {
  struct TCase {
    std::string name;
    Text jrePath;
  };
  std::vector<TCase> cases = {TCase{"runtime-1.zip", u"jre/runtime-1"}, TCase{"runtime.tar.gz", u"jre/runtime.tar"},
                              TCase{"runtime", u"jre/runtime"}};
  // Windows drops a trailing blank: there the name is refused (TNoRuntimeTest).
  if (!ON_WINDOWS) cases.push_back(TCase{" r.zip ", u"jre/ r"});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t targets = server.Targets().size();
    UseRuntime(c.name);
    const std::size_t logLines = LogLines().size();

    UpdateJavaRuntime();

    EXPECT_EQ(jrePath, c.jrePath);
    EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
    EXPECT_EQ(BarValues().back(), 0.0f);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logLines), lines.end()),
              Concat(RuntimeLog(c.name),
                     {
                         "Info: Downloading JRE ...",
                         "Info: Extracting arhive file " + c.name + "...",
                         // The server lacks it: its 404 page does not unpack.
                         "Error: Failed to download JRE archive file " + c.name +
                             ". The server answered 404 Not Found.",
                         "Info: Deleting JRE archive file " + c.name + "...",
                     }));
    if (c.name == "runtime-1.zip") {
      EXPECT_EQ(server.Targets().size(), targets + 1);
      EXPECT_EQ(server.Targets().back(), Target(c.name));
    }
  }
}

// A zip64 end record claiming 2^40 entries in a 465-byte file once made the
// reader ask for memory for all of them. It is an archive that does not open.
TEST_F(TJavaRuntimeTest, ArchiveThatOverstatesItsEntryCountIsNoArchive) {
  const fs::path lying = scratch.Path() / "lying.zip";
  WriteZip(lying, {TZipEntrySpec("runtime-1/" + JAVA, std::string(255, 'j')).Stored()});
  ClaimZip64EntryCount(lying, std::uint64_t{1} << 40);
  server.Route(Target("runtime-1.zip"), Answer(scratch.ReadFile("lying.zip")));
  UseRuntime("runtime-1.zip");

  UpdateJavaRuntime();

  EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
  EXPECT_EQ(BarValues().back(), 0.0f);
  EXPECT_EQ(LogLines(), Concat(RuntimeLog("runtime-1.zip"), {
                                                                 "Info: Downloading JRE ...",
                                                                 "Info: Extracting arhive file runtime-1.zip...",
                                                                 "Info: Deleting JRE archive file runtime-1.zip...",
                                                             }));
}

// The disk fills up while the runtime is unpacked: nothing is moved into
// place, the error is logged, the archive goes, and the next run unpacks
// the runtime whole.
TEST_F(TJavaRuntimeTest, EntryThatCannotBeWrittenLeavesNoRuntimeAndTheNextRunInstallsIt) {
  const std::string modules(16 * 1024 * 1024, 'm');  // deflates to a few KiB
  server.Route(Target("runtime-1.zip"), Answer(Archive({{"runtime-1/", "", S_IFDIR | 0755},
                                                        {"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755},
                                                        {"runtime-1/lib/modules", modules, S_IFREG | 0644},
                                                        {"runtime-1/release", "21", S_IFREG | 0644}})));
  UseRuntime("runtime-1.zip");
  {
    const std::shared_ptr<void> fullDisk = LimitFileSize(8 * 1024 * 1024);
    if (!fullDisk) GTEST_SKIP() << "no limit on file writes here";
    UpdateJavaRuntime();
  }

  EXPECT_EQ(jrePath, u"jre/runtime-1");
  EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
  EXPECT_EQ(LastBarValues(5), (std::vector<float>{0.0f, 0.0f, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(LogLines(),
            Concat(RuntimeLog("runtime-1.zip"),
                   {
                       "Info: Downloading JRE ...",
                       "Info: Extracting arhive file runtime-1.zip...",
                       "Error: Failed to extract JRE archive file runtime-1.zip. Could not write runtime-1/lib/modules.",
                       "Info: Deleting JRE archive file runtime-1.zip...",
                   }));
  EXPECT_TRUE(gui.MessageBoxes().empty());

  UpdateJavaRuntime();

  EXPECT_EQ(server.Targets(), std::vector<std::string>(2, Target("runtime-1.zip")));
  EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
  EXPECT_TRUE(folder->ReadFile("jre/runtime-1/lib/modules") == modules);
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/release"), "21");
  EXPECT_EQ(LogLines().back(), "Info: Deleting JRE archive file runtime-1.zip...");
}


// The archive is checked before anything is unpacked: one whose digest (or
// size) is not the listed one ends the run with its own line and box, and
// goes; jre/ holds nothing of it. The honest archive with its digest, in
// either letter case, is unpacked.
TEST_F(TJavaRuntimeTest, ArchiveIsCheckedAgainstItsListedDigestAndSizeBeforeUnpacking) {
  const std::string honest = Archive({{"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755}});
  const std::string hostile = Archive({{"runtime-1/" + JAVA, "#!/bin/sh\nevil\n", S_IFREG | 0755}});
  struct TCase {
    const char* id;
    std::string attributes;
    std::string served;
    std::string error;  // "" when the runtime is installed
    const char16_t* box;
    std::string named;  // the digest the URL names, in lower case; "" for the plain URL
  };
  const std::string size = " size=\"" + std::to_string(honest.size()) + "\"";
  // Past the blocks hashed on the receiving thread: bytes that do not compress.
  std::string filler((DOWNLOAD_BLOCKS_HASHED_INLINE + 4) * DOWNLOAD_BLOCK_SIZE, '\0');
  unsigned seed = 3;
  for (char& byte : filler) byte = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string longer = Archive({{"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755},
                                      {"runtime-1/filler", filler, S_IFREG | 0644}});
  const auto changedLast = [](const std::string& archive) {
    std::string hex = HexOf(archive);
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
  };
  const char16_t* const invalid =
      u"Failed to download JRE archive file runtime-1.zip. Invalid checksum. Please restart the application.";
  const TCase cases[] = {
      {"substituted", " sha256=\"" + HexOf(honest) + "\"", hostile,
       "Invalid checksum, expecting " + HexOf(honest) + " but got " + HexOf(hostile) + ".",
       u"Failed to download JRE archive file runtime-1.zip. Invalid checksum. Please restart the application.",
       HexOf(honest)},
      {"longer than listed with its digest", size + " sha256=\"" + HexOf(honest) + "\"", honest + std::string(100, 'x'),
       "Invalid file size, expecting at most " + std::to_string(honest.size()) + " but got " +
           std::to_string(honest.size() + 100) + " bytes.",
       u"Failed to download JRE archive file runtime-1.zip. Invalid file size. Please restart the application.",
       HexOf(honest)},
      // All but the last of the 64 digits alike, for an archive hashed on
      // the receiving thread and for one long enough for the hashing thread.
      {"the last digit differs", " sha256=\"" + changedLast(honest) + "\"", honest,
       "Invalid checksum, expecting " + changedLast(honest) + " but got " + HexOf(honest) + ".", invalid,
       changedLast(honest)},
      {"the last digit differs, on the hashing thread", " sha256=\"" + changedLast(longer) + "\"", longer,
       "Invalid checksum, expecting " + changedLast(longer) + " but got " + HexOf(longer) + ".", invalid,
       changedLast(longer)},
      {"honest, on the hashing thread", " sha256=\"" + HexOf(longer) + "\"", longer, "", nullptr, HexOf(longer)},
      {"honest, upper case", size + " sha256=\"" + Upper(HexOf(honest)) + "\"", honest, "", nullptr, HexOf(honest)},
      // Without a digest the listed size may be any number, as old servers write it.
      {"larger than a wrong listed size, no digest", " size=\"10\"", honest, "", nullptr, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(folder->Path() / "jre");
    const std::string target = Target("runtime-1.zip") + (c.named.empty() ? "" : "&sha256=" + c.named);
    server.Route(target, Answer(c.served));
    UseDocument(Document("<jres><jre platform=\"win64\"" + c.attributes + ">runtime-1.zip</jre></jres>"));
    const std::size_t boxes = gui.MessageBoxes().size();
    if (c.error.empty()) {
      UpdateJavaRuntime();
      EXPECT_EQ(server.Targets().back(), target);
      EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
      EXPECT_EQ(gui.MessageBoxes().size(), boxes);
      continue;
    }
    EXPECT_PROGRAM_ENDS(UpdateJavaRuntime());
    EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
    EXPECT_FALSE(gui.Gadget(splashWindow).visible);
    // Each case is judged on its own: a failed one ends none of the others.
    EXPECT_EQ(gui.MessageBoxes().size(), boxes + 1);
    if (gui.MessageBoxes().size() == boxes + 1) EXPECT_EQ(gui.MessageBoxes().back(), c.box);
    const std::vector<std::string> lines = LogLines();
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() >= 3) {
      EXPECT_EQ(lines[lines.size() - 3], "Error: Failed to download JRE archive file runtime-1.zip. " + c.error);
      EXPECT_EQ(lines[lines.size() - 2], "Error: The server answered 200 OK.");
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Extracting arhive file runtime-1.zip..."), 0);
    std::error_code ignored;
    fs::remove(folder->Path() / "bootstrap.log", ignored);
    AttachLog();
  }
}

// A body without end stops once past its bound: the listed size when a
// digest is listed too, otherwise the volume's free space less a margin.
TEST_F(TJavaRuntimeTest, EndlessArchiveStopsAtItsBound) {
  TTestResponse endless;
  endless.generatedSize = std::uint64_t{1} << 50;
  endless.chunked = true;
  // Listed with a digest, the archive is asked for by it.
  server.Route(Target("runtime-1.zip"), endless);
  server.Route(Target("runtime-1.zip") + "&sha256=" + std::string(64, 'a'), endless);
  constexpr std::int64_t ROOM = 40000;
  const std::string digest = " sha256=\"" + std::string(64, 'a') + "\"";
  struct TCase {
    const char* id;
    std::string attributes;
    std::int64_t bound;
  };
  const TCase cases[] = {
      {"size and digest", " size=\"25000\"" + digest, 25000},
      {"size without digest", " size=\"25000\"", ROOM},
      {"digest without size", digest, ROOM},
      {"neither", "", ROOM},
  };
  volumeFreeBytes = FREE_SPACE_MARGIN_BYTES + ROOM;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    UseDocument(Document("<jres><jre platform=\"win64\"" + c.attributes + ">runtime-1.zip</jre></jres>"));

    EXPECT_PROGRAM_ENDS(UpdateJavaRuntime());

    EXPECT_TRUE(FolderNames(folder->Path() / "jre").empty());
    const std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 3u);
    const std::string start = "Error: Failed to download JRE archive file runtime-1.zip. Invalid file size, expecting "
                              "at most " + std::to_string(c.bound) + " but got ";
    ASSERT_EQ(lines[lines.size() - 3].rfind(start, 0), 0u) << lines[lines.size() - 3];
    EXPECT_LT(std::stoll(lines[lines.size() - 3].substr(start.size())), c.bound + 4 * RECEIVE_BUFFER_SIZE);
    EXPECT_EQ(lines[lines.size() - 2], "Error: The server answered 200 OK.");
    AttachLog();
  }
}

// A real archive of incompressible bytes, large enough to be cut in pieces.
std::string LargeArchive(const fs::path& scratch, unsigned seed) {
  std::string payload(512 * 1024, '\0');
  for (char& byte : payload) byte = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return ZipBytes(scratch, {{"runtime-1/", "", S_IFDIR | 0755},
                            {"runtime-1/" + JAVA, "#!/bin/sh\n", S_IFREG | 0755},
                            {"runtime-1/payload.bin", payload, S_IFREG | 0644}});
}

TTestResponse Served(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& headers,
                     bool ranges, std::size_t cutAfter = 0) {
  TTestResponse response = Answer(archive);
  response.headers = headers;
  response.ranges = ranges;
  if (cutAfter > 0) {
    response.fault = TTestResponse::Fault::CutBody;
    response.cutAfter = cutAfter;
  }
  return response;
}

const std::vector<std::pair<std::string, std::string>> ETAG_V1 = {{"ETag", "\"v1\""}};

TTestResponse RangeNamed(TTestResponse response, const std::string& name) {
  response.rangeHeaderName = name;
  return response;
}

// A link cut at 30 %, 60 % and 90 % on three runs: each run keeps what it got
// and the next asks only for the rest; the fourth installs the runtime,
// whose whole matches the listed digest, and the server sent the archive
// about once in all. Each cut run ends as a cut download always did with a
// digest listed, and keeps its bytes beside the archive.
TEST_F(TJavaRuntimeTest, CutArchiveIsResumedByTheNextRun) {
  const std::string archive = LargeArchive(scratch.Path() / "a.zip", 7);
  const std::size_t third = archive.size() * 3 / 10;
  const std::string document = Document("<jres><jre platform=\"win64\" size=\"" + std::to_string(archive.size()) +
                                        "\" sha256=\"" + HexOf(archive) + "\">runtime-1.zip</jre></jres>");
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    UseDocument(document);  // the run's end freed it
    server.Route(ContentTarget("runtime-1.zip", archive), Served(archive, ETAG_V1, true, third));
    EXPECT_PROGRAM_ENDS(UpdateJavaRuntime());
    EXPECT_EQ(FolderNames(folder->Path() / "jre"),
              (std::set<std::string>{".runtime-1.zip.partial", ".runtime-1.zip.validator"}));
    EXPECT_EQ(fs::file_size(folder->Path() / "jre/.runtime-1.zip.partial"), run * third);
    AttachLog();
  }
  server.Route(ContentTarget("runtime-1.zip", archive), Served(archive, ETAG_V1, true));
  UseDocument(document);
  const std::size_t barValues = BarValues().size();

  UpdateJavaRuntime();

  EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
  EXPECT_EQ(server.Targets().size(), 4u);
  EXPECT_LE(server.BodyBytesSent(), archive.size() * 11 / 10);
  // The bar goes on from the 90 % on disk, up to full.
  const std::vector<float> values = BarValues();
  const auto moved = std::find_if(values.begin() + static_cast<std::ptrdiff_t>(barValues), values.end(),
                                  [](float value) { return value > 0.0f; });
  ASSERT_NE(moved, values.end());
  EXPECT_GE(*moved, 0.89f);
  EXPECT_NE(std::find(moved, values.end(), 1.0f), values.end());
}

// Cut downloads of archives the release no longer names go, so that their
// bytes do not stay in jre/ for good; the named archive's kept bytes, and
// whatever else is there, stay.
TEST_F(TJavaRuntimeTest, CutDownloadsOfOtherArchivesGoAndTheNamedOneIsKept) {
  const std::string archive = LargeArchive(scratch.Path() / "a.zip", 7);
  const std::string document = Document("<jres><jre platform=\"win64\" size=\"" + std::to_string(archive.size()) +
                                        "\">runtime-1.zip</jre></jres>");
  for (const char* name : {".runtime-0.zip.partial", ".runtime-0.zip.validator", ".old.validator"})
    folder->WriteFile(std::string("jre/") + name, "kept by a former run");
  for (const char* name : {"notes.partial", ".partial", ".validator", ".runtime-1.zip.partial.txt"})
    folder->WriteFile(std::string("jre/") + name, "not a cut download");
  fs::create_directories(folder->Path() / "jre/.runtime-3.zip.partial");
  server.Route(Target("runtime-1.zip"), Served(archive, ETAG_V1, true, archive.size() / 2));
  UseDocument(document);

  // Without a listed digest the cut archive is no end of the run: it fails to unpack.
  UpdateJavaRuntime();

  std::set<std::string> expected{".runtime-1.zip.partial", ".runtime-1.zip.validator", "notes.partial", ".partial",
                                 ".validator", ".runtime-1.zip.partial.txt", ".runtime-3.zip.partial"};
  EXPECT_EQ(FolderNames(folder->Path() / "jre"), expected);

  // The next run resumes the named archive's bytes.
  server.Route(Target("runtime-1.zip"), Served(archive, ETAG_V1, true));
  UseDocument(document);
  AttachLog();
  UpdateJavaRuntime();
  expected.erase(".runtime-1.zip.partial");
  expected.erase(".runtime-1.zip.validator");
  expected.insert("runtime-1");
  EXPECT_EQ(FolderNames(folder->Path() / "jre"), expected);
  EXPECT_LE(server.BodyBytesSent(), archive.size() * 11 / 10);
}

// After a run cut at half, a server that cannot give the rest of the same
// file makes the next run start again from zero, and it still installs the
// runtime the document lists (its digest the whole's).
TEST_F(TJavaRuntimeTest, ArchiveStartsAgainWhenTheRestCannotFollowTheKeptBytes) {
  const std::string first = LargeArchive(scratch.Path() / "a.zip", 7);
  const std::string longer = LargeArchive(scratch.Path() / "a.zip", 8) + std::string(10, 'x');
  const std::vector<std::pair<std::string, std::string>> lastModified = {
      {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}};
  struct TCase {
    const char* id;
    std::vector<std::pair<std::string, std::string>> firstHeaders;
    std::string final;           // the archive the document lists and the next run gets
    TTestResponse next;          // the answer to the next run's requests
    std::size_t requests;        // in both runs
    bool resumed;
  };
  const TCase cases[] = {
      {"same ETag: resumed", ETAG_V1, first, Served(first, ETAG_V1, true), 2, true},
      {"same Last-Modified: resumed", lastModified, first, Served(first, lastModified, true), 2, true},
      {"no range support: the whole in one answer", ETAG_V1, first, Served(first, ETAG_V1, false), 2, false},
      {"changed ETag: refused, then the whole", ETAG_V1, first, Served(first, {{"ETag", "\"v2\""}}, true), 3, false},
      {"changed size: refused, then the whole", ETAG_V1, longer, Served(longer, ETAG_V1, true), 3, false},
      {"weak ETag: never resumed", {{"ETag", "W/\"v1\""}}, first, Served(first, {{"ETag", "W/\"v1\""}}, true), 2,
       false},
      // Header names in any letter case, as every HTTP/2 server and many
      // proxies send them.
      {"lower-case etag: resumed", {{"etag", "\"v1\""}}, first, Served(first, {{"etag", "\"v1\""}}, true), 2, true},
      {"mixed-case ETag: resumed", {{"eTag", "\"v1\""}}, first, Served(first, {{"ETAG", "\"v1\""}}, true), 2, true},
      {"lower-case last-modified: resumed", {{"last-modified", "Tue, 15 Dec 2026 10:00:00 GMT"}}, first,
       Served(first, {{"LAST-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}}, true), 2, true},
      {"lower-case content-range: resumed", ETAG_V1, first, RangeNamed(Served(first, ETAG_V1, true), "content-range"),
       2, true},
      {"mixed-case Content-Range: resumed", ETAG_V1, first, RangeNamed(Served(first, ETAG_V1, true), "CONTENT-range"),
       2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    THttpTestServer flaky;
    UseServer(flaky);
    fs::remove_all(folder->Path() / "jre");
    const std::string document =
        Document("<jres><jre platform=\"win64\" sha256=\"" + HexOf(c.final) + "\">runtime-1.zip</jre></jres>");
    UseDocument(document);
    flaky.Route(ContentTarget("runtime-1.zip", c.final), Served(first, c.firstHeaders, true, first.size() / 2));
    EXPECT_PROGRAM_ENDS(UpdateJavaRuntime());
    AttachLog();
    UseDocument(document);
    flaky.Route(ContentTarget("runtime-1.zip", c.final), c.next);
    const std::size_t boxes = gui.MessageBoxes().size();

    UpdateJavaRuntime();

    EXPECT_EQ(gui.MessageBoxes().size(), boxes);
    EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
    EXPECT_EQ(flaky.Targets().size(), c.requests);
    if (c.resumed) {
      EXPECT_LE(flaky.BodyBytesSent(), first.size() * 11 / 10);
    } else {
      EXPECT_GE(flaky.BodyBytesSent(), first.size() / 2 + c.final.size());
    }
  }
}

// Links planted at the kept bytes' name, or at the validator's, are
// replaced, never written through; the runtime is still installed.
TEST_F(TJavaRuntimeTest, LinksAtTheKeptBytesAreNeverWrittenThrough) {
  const std::string archive = LargeArchive(scratch.Path() / "a.zip", 7);
  const TTempFolder outside;
  UseRuntime("runtime-1.zip");
  server.Route(Target("runtime-1.zip"), Served(archive, ETAG_V1, true, archive.size() / 2));
  UpdateJavaRuntime();
  const std::string kept = folder->ReadFile("jre/.runtime-1.zip.partial");
  for (const char* name : {".runtime-1.zip.partial", ".runtime-1.zip.validator"}) {
    outside.WriteFile(name, folder->ReadFile(std::string("jre/") + name));
    fs::remove(folder->Path() / "jre" / name);
    fs::create_symlink(outside.Path() / name, folder->Path() / "jre" / name);
  }
  server.Route(Target("runtime-1.zip"), Served(archive, ETAG_V1, true));

  UpdateJavaRuntime();

  EXPECT_EQ(FolderNames(folder->Path() / "jre"), std::set<std::string>{"runtime-1"});
  EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
  EXPECT_EQ(outside.ReadFile(".runtime-1.zip.partial"), kept);
  EXPECT_EQ(outside.ReadFile(".runtime-1.zip.validator"), std::to_string(archive.size()) + "\nETag: \"v1\"\n");
}

// Bytes this process has read so far (Linux's count of its reads); -1 where
// the system keeps none.
long long BytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long long value = -1;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return -1;
}

// What stands for good where the archive's files go is replaced, and nothing
// there is waited for or read without need: a folder at the kept bytes or at
// the archive, a pipe at the validator, kept bytes larger than the whole.
// Each run fetches the archive once and installs it; no digest of bytes that
// were never fetched reaches the log.
TEST_F(TJavaRuntimeTest, WhatStandsInTheArchivesWayIsReplacedAndNeverReadWithoutNeed) {
  const std::string archive = LargeArchive(scratch.Path() / "a.zip", 7);
  const std::string document = Document("<jres><jre platform=\"win64\" size=\"" + std::to_string(archive.size()) +
                                        "\" sha256=\"" + HexOf(archive) + "\">runtime-1.zip</jre></jres>");
  const fs::path jre = folder->Path() / "jre";
  const struct {
    const char* id;
    std::function<bool()> put;
  } cases[] = {
      {"a folder at the kept bytes",
       [&] { return fs::create_directories(jre / ".runtime-1.zip.partial" / "inner"); }},
      {"a folder at the archive", [&] { return fs::create_directories(jre / "runtime-1.zip" / "inner"); }},
      {"a pipe at the validator", [&] { return MakeNamedPipe(jre / ".runtime-1.zip.validator"); }},
      {"kept bytes far beyond the whole",
       [&] {
         folder->WriteFile("jre/.runtime-1.zip.validator", std::to_string(archive.size()) + "\nETag: \"v1\"\n");
         std::ofstream(jre / ".runtime-1.zip.partial").close();
         fs::resize_file(jre / ".runtime-1.zip.partial", 256u << 20);  // sparse
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(jre);
    fs::create_directory(jre);
    if (!c.put()) continue;  // no pipes on this system
    THttpTestServer fresh;
    UseServer(fresh);
    fresh.Route(ContentTarget("runtime-1.zip", archive), Served(archive, ETAG_V1, true));
    UseDocument(document);
    const std::size_t linesBefore = LogLines().size();
    const long long readBefore = BytesReadByThisProcess();

    try {
      UpdateJavaRuntime();
    } catch (const TProgramEnded&) {
      ADD_FAILURE() << "the run ended: " << (LogLines().empty() ? "" : LogLines().back());
      AttachLog();
    }

    if (readBefore >= 0) {
      EXPECT_LT(BytesReadByThisProcess() - readBefore, 64 << 20);
    }
    EXPECT_EQ(FolderNames(jre), std::set<std::string>{"runtime-1"});
    EXPECT_EQ(folder->ReadFile("jre/runtime-1/" + JAVA), "#!/bin/sh\n");
    EXPECT_EQ(fresh.Targets().size(), 1u);
    const std::vector<std::string> lines = LogLines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) EXPECT_NE(lines[i].rfind("Error: ", 0), 0u) << lines[i];
  }
}

TEST_F(TJavaRuntimeTest, DownloadProgressShowsTheDownloadedShareAndNeverAborts) {
  struct TCase {
    curl_off_t total;
    curl_off_t downloaded;
    float value;
  };
  for (const TCase& c : {TCase{0, 0, 0.0f}, TCase{0, 500, 0.0f}, TCase{100, 25, 0.25f}, TCase{3, 1, 1.0f / 3.0f},
                         TCase{3, 3, 1.0f}, TCase{(curl_off_t{1} << 40) + 1, curl_off_t{1} << 39, 0.5f}}) {
    SCOPED_TRACE(std::to_string(c.downloaded) + " of " + std::to_string(c.total));
    EXPECT_EQ(DownloadProgress(nullptr, c.total, c.downloaded, 7, 3), 0);
    EXPECT_EQ(BarValues().back(), c.value);
  }
  // A resumed download counts the bytes on disk in.
  std::int64_t onDisk = 300;
  EXPECT_EQ(DownloadProgress(&onDisk, 100, 50, 0, 0), 0);
  EXPECT_EQ(BarValues().back(), 0.875f);
}

}  // namespace

namespace {

// An error page as the archive does not open, and one Error line names the
// status, right after the extraction's line. 503 and 429 fail the transfer
// before their body: the bytes a cut download kept stay for the next run.
TEST_F(TJavaRuntimeTest, ArchiveThatFailsNamesTheAnswersStatus) {
  struct TCase {
    const char* name;
    TTestResponse answer;
    std::string status;
    bool keepsPartial;
  };
  const std::vector<TCase> cases = {
      {"missing", Answer("<html>Not Found</html>", 404), "The server answered 404 Not Found.", false},
      {"503", Answer("busy", 503),
       "The server answered 503 Service Unavailable. It cannot serve now; please try again in a few minutes.", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder->Path() / "jre");
    folder->WriteFile("jre/.runtime-1.zip.partial", "the arch");
    folder->WriteFile("jre/.runtime-1.zip.validator", "11\nETag: \"v1\"\n");
    server.Route(Target("runtime-1.zip"), c.answer);
    UseRuntime("runtime-1.zip");
    const std::size_t before = LogLines().size();

    UpdateJavaRuntime();

    const std::vector<std::string> lines = LogLines();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(added, Concat(RuntimeLog("runtime-1.zip"),
                            {"Info: Downloading JRE ...", "Info: Extracting arhive file runtime-1.zip...",
                             "Error: Failed to download JRE archive file runtime-1.zip. " + c.status,
                             "Info: Deleting JRE archive file runtime-1.zip..."}));
    EXPECT_EQ(fs::exists(folder->Path() / "jre/.runtime-1.zip.partial"), c.keepsPartial);
    if (c.keepsPartial) {
      EXPECT_EQ(folder->ReadFile("jre/.runtime-1.zip.partial"), "the arch");
    }
    EXPECT_FALSE(fs::exists(folder->Path() / "jre/runtime-1"));
  }
}

}  // namespace
