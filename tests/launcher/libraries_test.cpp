#include "launcher/install/libraries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/trust/verified_files.h"
#include "launcher/xml/xml.h"
#include "platform/filesystem.h"
#include "logging/log_writer.h"
#include "logging/logger.h"
#include "platform/sha256.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/system_kind.h"

namespace {

namespace fs = std::filesystem;

const std::string SEPARATOR_LINE = "Info: " + ToLowBytes(SEPARATOR);
const std::vector<std::string> BANNER = {"Info: ", SEPARATOR_LINE, "Info: LIBRARIES UPDATES", SEPARATOR_LINE};

std::string Lib(const std::string& name, std::size_t size) {
  std::string escaped;
  for (const char c : name) escaped += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return "<lib size=\"" + std::to_string(size) + "\">" + escaped + "</lib>";
}

std::string HexOf(const std::string& bytes) {
  TSha256 hasher;
  hasher.Update(bytes.data(), bytes.size());
  return Sha256Hex(hasher.Finish());
}

// A library entry with its size and the digest of the given bytes.
std::string SignedLib(const std::string& name, const std::string& bytes) {
  return "<lib size=\"" + std::to_string(bytes.size()) + "\" sha256=\"" + HexOf(bytes) + "\">" + name + "</lib>";
}

// The digest as a digest that differs from it in the last hex digit alone.
std::string WithLastDigitChanged(std::string hex) {
  hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

std::string Target(const std::string& name) { return "/update/getfile?name=/lib/" + name; }
// Where a library is asked for when the document lists its digest: the
// plain target naming the content as well, in lowercase.
std::string ContentTarget(const std::string& name, const std::string& bytes) {
  return Target(name) + "&sha256=" + HexOf(bytes);
}

std::set<std::string> FolderNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Records, for every log message, whether the splash window was visible when
// it was logged, so the order of hiding and logging can be checked.
class TSplashWatch : public TLogWriter {
 public:
  explicit TSplashWatch(const TScriptedBackend& gui) : _gui(gui) { _level = 7; }
  void Close() override {}
  void Write(const TLoggerMessage& message) override {
    visibleAt.emplace_back(ToLowBytes(message.message), _gui.Gadget(splashWindow).visible);
  }
  bool VisibleWhenLogged(const std::string& message) const {
    const auto it = std::find_if(visibleAt.begin(), visibleAt.end(),
                                 [&](const auto& record) { return record.first == message; });
    EXPECT_NE(it, visibleAt.end()) << message;
    return it != visibleAt.end() && it->second;
  }
  std::vector<std::pair<std::string, bool>> visibleAt;

 private:
  const TScriptedBackend& _gui;
};

class TLibrariesTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    AttachLog();
    splashWatch = std::make_shared<TSplashWatch>(gui);
    TLogger::GetInstance().AddWriter(splashWatch);
    UseServer(server);
    OpenSplash();
  }

  void UseLibraries(const std::string& entries) {
    UseDocument("<version><date>2024-05-01</date><libs>" + entries + "</libs><jres/></version>");
  }
  void Serve(const std::string& name, const std::string& body) { server.Route(Target(name), Answer(body)); }
  // Served as a document with the file's digest (SignedLib) has it asked for.
  void ServeByContent(const std::string& name, const std::string& body) {
    server.Route(ContentTarget(name, body), Answer(body));
  }

  std::vector<float> BarValues() const { return gui.Gadget(progressBar).progressValues; }
  bool SplashVisible() const { return gui.Gadget(splashWindow).visible; }
  std::string DebugUrl(const std::string& name) const {
    return "Debug: " + server.BaseUrl() + Target(name);
  }
  // How often each target was asked for: transfers overlap, so their order may vary.
  std::map<std::string, int> TargetCounts() const {
    std::map<std::string, int> counts;
    for (const std::string& target : server.Targets()) ++counts[target];
    return counts;
  }
  bool InLib(const std::string& name) const { return fs::exists(fs::symlink_status(folder->Path() / "lib" / name)); }

  THttpTestServer server;
  std::shared_ptr<TSplashWatch> splashWatch;
};

TEST_F(TLibrariesTest, CurrentLibrariesAreKeptWithoutAnyTransferAndUnlistedOnesGo) {
  folder->WriteFile("lib/a.jar", "abc");
  folder->WriteFile("lib/b.jar", "hello");
  folder->WriteFile("lib/old.jar", "x");
  UseLibraries(Lib("a.jar", 3) + Lib("b.jar", 5));

  UpdateLibraries();

  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(BarValues(), std::vector<float>{0.0f});
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "abc");
  EXPECT_EQ(folder->ReadFile("lib/b.jar"), "hello");
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), (std::set<std::string>{"a.jar", "b.jar"}));
  EXPECT_EQ(LogLines(), Concat(BANNER, {
                                           "Info: Library a.jar already exists. Skipping downloading file.",
                                           "Info: Library b.jar already exists. Skipping downloading file.",
                                           "Info: Deleting obsolete library old.jar",
                                       }));
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_TRUE(SplashVisible());
}

TEST_F(TLibrariesTest, OnlyALibraryOfAnotherSizeIsDownloadedAndMovesTheBarByOneStep) {
  folder->WriteFile("lib/a.jar", "abc");
  folder->WriteFile("lib/b.jar", "stale");  // listed with 7 bytes
  folder->WriteFile("lib/c.jar", "c");
  Serve("b.jar", "b-fresh");
  UseLibraries(Lib("a.jar", 3) + Lib("b.jar", 7) + Lib("c.jar", 1));

  UpdateLibraries();

  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("b.jar")});
  EXPECT_EQ(folder->ReadFile("lib/b.jar"), "b-fresh");
  EXPECT_EQ(BarValues(), (std::vector<float>{0.0f, 1.0f / 3.0f}));
  EXPECT_EQ(LogLines(), Concat(BANNER, {
                                           "Info: Library a.jar already exists. Skipping downloading file.",
                                           "Info: Downloading library b.jar",
                                           DebugUrl("b.jar"),
                                           "Info: Library c.jar already exists. Skipping downloading file.",
                                       }));
}

TEST_F(TLibrariesTest, MissingFolderIsCreatedAndLibrariesComeOverFewConnectionsInDocumentOrder) {
  // 41 × (1/41) in single precision falls just short of 1.
  constexpr int COUNT = 41;
  std::string entries;
  std::vector<std::string> expectedTargets;
  std::vector<std::string> expectedLines = BANNER;
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "lib" + std::to_string(i) + ".jar";
    const std::string body = name + std::string(static_cast<std::size_t>(i) * 37, 'x');
    Serve(name, body);
    entries += Lib(name, body.size());
    expectedTargets.push_back(Target(name));
    expectedLines.insert(expectedLines.end(), {"Info: Downloading library " + name, DebugUrl(name)});
  }
  UseLibraries(entries);
  ASSERT_FALSE(fs::exists(folder->Path() / "lib"));

  UpdateLibraries();

  // Each file asked for once; the transfers overlap, so their order may vary.
  std::vector<std::string> targets = server.Targets();
  std::sort(targets.begin(), targets.end());
  std::sort(expectedTargets.begin(), expectedTargets.end());
  EXPECT_EQ(targets, expectedTargets);
  // The connections are reused, file after file.
  EXPECT_GE(server.ConnectionCount(), 1);
  EXPECT_LE(server.ConnectionCount(), MAX_DOWNLOAD_CONNECTIONS);
  EXPECT_EQ(FolderNames(folder->Path() / "lib").size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(folder->ReadFile("lib/lib40.jar"), "lib40.jar" + std::string(40 * 37, 'x'));
  EXPECT_EQ(LogLines(), expectedLines);

  const std::vector<float> values = BarValues();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(COUNT + 1));
  const float step = 1.0f / static_cast<float>(COUNT);
  float done = 0.0f;
  for (int i = 0; i <= COUNT; ++i) {
    EXPECT_EQ(values[static_cast<std::size_t>(i)], done * step) << i;
    done += 1.0f;
  }
  EXPECT_EQ(values.back(), 0.99999994f);
}

// A slow first file holds back the lines and the bar of the files after it,
// never their transfers: those go on over the other connections meanwhile.
TEST_F(TLibrariesTest, SlowFileHoldsBackTheLogAndTheBarButNotTheOtherTransfers) {
  folder->WriteFile("lib/kept.jar", "kept");
  server.Route(Target("slow.jar"), Dripping(1500, 1000));
  std::string entries = Lib("slow.jar", 1500) + Lib("kept.jar", 4);
  std::vector<std::string> laterLines;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "fast" + std::to_string(i) + ".jar";
    Serve(name, name);
    entries += Lib(name, name.size());
    laterLines.insert(laterLines.end(), {"Info: Downloading library " + name, DebugUrl(name)});
  }
  UseLibraries(entries);

  UpdateLibraries();

  EXPECT_EQ(server.Targets().size(), 7u);
  // Only other connections could carry the fast files while the slow one
  // dripped; how many of them a loaded machine opens before the first fast
  // file is done varies.
  EXPECT_GE(server.ConnectionCount(), 2);
  EXPECT_LE(server.ConnectionCount(), MAX_DOWNLOAD_CONNECTIONS);
  EXPECT_EQ(LogLines(), Concat(BANNER, Concat({"Info: Downloading library slow.jar", DebugUrl("slow.jar"),
                                               "Info: Library kept.jar already exists. Skipping downloading file."},
                                              laterLines)));
  const std::vector<float> values = BarValues();
  ASSERT_EQ(values.size(), 8u);
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<float>(i) * (1.0f / 8.0f)) << i;
  EXPECT_EQ(folder->ReadFile("lib/slow.jar").size(), 1500u);
}

// While a slow transfer holds the pass, the process sleeps until libcurl
// has something for it: its processor time stays a small share of the time
// the pass takes (a pass that looked at its transfers without end would
// take a whole core). A bound on processor time, with a wide margin for a
// loaded machine, not on how long anything takes.
TEST_F(TLibrariesTest, ASlowTransferIsAwaitedWithoutSpinning) {
  server.Route(Target("slow.jar"), Dripping(3, 1));  // about 2 s
  Serve("fast.jar", "fast");
  UseLibraries(Lib("slow.jar", 3) + Lib("fast.jar", 4));
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();

  UpdateLibraries();

  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(folder->ReadFile("lib/slow.jar").size(), 3u);
  EXPECT_GE(wall, 1.5);
  EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of processor time in " << wall << " s";
}

// The run ends at the first failing file in document order, even when a
// later one failed first; the transfers after it stop, and no file the pass
// wrote after it stays, so lib/ is left as one file after the other leaves it.
TEST_F(TLibrariesTest, FirstFailureInDocumentOrderEndsTheRunAndLaterFilesGo) {
  folder->WriteFile("lib/before.jar", "old");
  Serve("before.jar", "before");
  server.Route(Target("slow-short.jar"), Dripping(1200, 1000));  // listed 1500
  Serve("fast-short.jar", "12345");                               // listed 10
  server.Route(Target("endless.jar"), Dripping(std::uint64_t{1} << 30, 1000));
  Serve("good.jar", "good");
  UseLibraries(Lib("before.jar", 6) + Lib("slow-short.jar", 1500) + Lib("fast-short.jar", 10) +
               Lib("endless.jar", std::size_t{1} << 30) + Lib("good.jar", 4));

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "Error: Failed to download library slow-short.jar. Invalid file size, expecting 1500 but got 1200 bytes.");
  EXPECT_EQ(lines[lines.size() - 2], "Error: The server answered 200 OK.");
  for (const std::string& line : lines) {
    for (const char* later : {"fast-short.jar", "endless.jar", "good.jar"}) {
      EXPECT_EQ(line.find(later), std::string::npos) << line;
    }
  }
  ASSERT_FALSE(gui.MessageBoxes().empty());
  EXPECT_EQ(gui.MessageBoxes().back(),
            u"Failed to download library slow-short.jar. Invalid file size. Please restart the application.");
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"before.jar"});
  EXPECT_EQ(folder->ReadFile("lib/before.jar"), "before");
}

TEST_F(TLibrariesTest, LibraryListedTwiceIsDownloadedOnceAndKept) {
  Serve("dup.jar", "dup!");
  UseLibraries(Lib("dup.jar", 4) + Lib("dup.jar", 4));

  UpdateLibraries();

  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("dup.jar")});
  EXPECT_EQ(folder->ReadFile("lib/dup.jar"), "dup!");
  EXPECT_EQ(BarValues(), (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(LogLines(), Concat(BANNER, {
                                           "Info: Downloading library dup.jar",
                                           DebugUrl("dup.jar"),
                                           "Info: Library dup.jar already exists. Skipping downloading file.",
                                       }));
}

TEST_F(TLibrariesTest, EntryWithoutSizeExpectsAnEmptyFile) {
  folder->WriteFile("lib/empty.jar", "");
  UseLibraries("<lib>empty.jar</lib><lib size=\"\">also-empty.jar</lib>");
  Serve("also-empty.jar", "");

  UpdateLibraries();

  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("also-empty.jar")});
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), (std::set<std::string>{"empty.jar", "also-empty.jar"}));
  EXPECT_EQ(BarValues(), (std::vector<float>{0.0f, 0.5f}));
}

TEST_F(TLibrariesTest, FolderInLibStaysAndIsReportedOnEveryRun) {
  folder->WriteFile("lib/a.jar", "abc");
  folder->WriteFile("lib/sub/inner.txt", "inner");
  UseLibraries(Lib("a.jar", 3));

  UpdateLibraries();
  UpdateLibraries();

  EXPECT_EQ(folder->ReadFile("lib/sub/inner.txt"), "inner");
  const std::vector<std::string> lines = LogLines();
  const std::vector<std::string> run = Concat(BANNER, {
                                                          "Info: Library a.jar already exists. Skipping downloading file.",
                                                          "Info: Deleting obsolete library sub",
                                                          "Error: Failed to delete obsolete library sub",
                                                      });
  EXPECT_EQ(lines, Concat(run, run));
}

TEST_F(TLibrariesTest, ReadOnlyJarIsDeleted) {
  const fs::path readOnly = folder->WriteFile("lib/read-only.jar", "ro");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  UseLibraries(Lib("a.jar", 3));
  Serve("a.jar", "abc");

  UpdateLibraries();

  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"a.jar"});
  EXPECT_EQ(LogLines().back(), "Info: Deleting obsolete library read-only.jar");
}

TEST_F(TLibrariesTest, LinksAreDeletedWithoutTouchingALinkTarget) {
  const fs::path target = folder->WriteFile("target.txt", "target");
  fs::permissions(target, fs::perms::owner_read);
  fs::create_directory(folder->Path() / "lib");
  fs::create_symlink("../target.txt", folder->Path() / "lib" / "link.jar");
  fs::create_symlink("../nowhere.txt", folder->Path() / "lib" / "dangling.jar");
  UseLibraries(Lib("a.jar", 3));
  Serve("a.jar", "abc");

  UpdateLibraries();

  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"a.jar"});
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read);
  EXPECT_EQ(folder->ReadFile("target.txt"), "target");
  const std::vector<std::string> lines = LogLines();
  for (const char* name : {"link.jar", "dangling.jar"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Info: Deleting obsolete library ") + name), 1) << name;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("Error:", 0), std::string::npos) << line;
}

// Names are compared byte for byte: a leftover that differs from a listed name
// only in letter case or in blanks around it is another file and goes.
// A link at lib/ is no library folder: a real folder takes its place, so
// the folder it leads to loses no "obsolete" file and gains no download.
TEST_F(TLibrariesTest, LinkAtTheLibraryFolderIsReplacedAndItsTargetKept) {
  const TTempFolder outside;
  outside.WriteFile("a.jar", "aaaa");
  outside.WriteFile("notes.txt", "not a library");
  outside.WriteFile("keys/id", "secret");
  fs::create_directory_symlink(outside.Path(), folder->Path() / "lib");
  UseLibraries(Lib("a.jar", 4) + Lib("b.jar", 2));
  Serve("a.jar", "AAAA");
  Serve("b.jar", "bb");

  UpdateLibraries();

  EXPECT_EQ(fs::symlink_status(folder->Path() / "lib").type(), fs::file_type::directory);
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), (std::set<std::string>{"a.jar", "b.jar"}));
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "AAAA");
  EXPECT_EQ(FolderNames(outside.Path()), (std::set<std::string>{"a.jar", "notes.txt", "keys"}));
  EXPECT_EQ(outside.ReadFile("a.jar"), "aaaa");
  EXPECT_EQ(outside.ReadFile("notes.txt"), "not a library");
  EXPECT_EQ(outside.ReadFile("keys/id"), "secret");
}

TEST_F(TLibrariesTest, LeftoversDifferingOnlyInCaseOrBlanksAreObsolete) {
  folder->WriteFile("lib/a.jar", "abc");
  const std::vector<std::string> leftovers = {"A.jar", "a.JAR", "a.jar ", " a.jar", "a.jar\t"};
  for (const std::string& name : leftovers) folder->WriteFile("lib/" + name, "copy of a");
  UseLibraries(Lib("a.jar", 3));

  UpdateLibraries();

  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"a.jar"});
  const std::vector<std::string> lines = LogLines();
  for (const std::string& name : leftovers) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Deleting obsolete library " + name), 1) << name;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("Error:", 0), std::string::npos) << line;
}

// A listed name with blanks is used as it stands: fetched under that name,
// kept, and found current on the next pass, while its trimmed twin goes.
TEST_F(TLibrariesTest, ListedNameWithBlanksIsFetchedKeptAndFoundCurrent) {
  const std::string name = " spaced lib.jar ";
  server.Route("/update/getfile?name=/lib/%20spaced%20lib.jar%20", Answer("spaced!"));
  folder->WriteFile("lib/spaced lib.jar", "spaced!");
  UseLibraries(Lib(name, 7));

  UpdateLibraries();
  UpdateLibraries();

  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/update/getfile?name=/lib/%20spaced%20lib.jar%20"});
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{name});
  EXPECT_EQ(folder->ReadFile("lib/" + name), "spaced!");
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Downloading library " + name), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Deleting obsolete library spaced lib.jar"), 1);
  EXPECT_EQ(lines.back(), "Info: Library " + name + " already exists. Skipping downloading file.");
}

// On Windows "A.JAR" is the file listed as "a.jar": with the listed size it is
// current and stays. On Linux it is another file, which goes, and a.jar is
// fetched.
TEST_F(TLibrariesTest, LocalNameDifferingInCaseIsTheListedFileOnlyOnWindows) {
  folder->WriteFile("lib/A.JAR", "abc");
  folder->WriteFile("lib/Other.Jar", "xyz");
  Serve("a.jar", "abc");
  Serve("other.jar", "xyz");
  UseLibraries(Lib("a.jar", 3) + Lib("other.jar", 3));

  UpdateLibraries();

  const std::vector<std::string> lines = LogLines();
  if (ON_WINDOWS) {
    EXPECT_TRUE(server.Targets().empty());
    EXPECT_EQ(FolderNames(folder->Path() / "lib"), (std::set<std::string>{"A.JAR", "Other.Jar"}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Deleting obsolete") != std::string::npos;
    }), 0);
  } else {
    EXPECT_EQ(TargetCounts(), (std::map<std::string, int>{{Target("a.jar"), 1}, {Target("other.jar"), 1}}));
    EXPECT_EQ(FolderNames(folder->Path() / "lib"), (std::set<std::string>{"a.jar", "other.jar"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Deleting obsolete library A.JAR"), 1);
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A running client holds its jars open. Windows lets no one replace such a
// file: the run ends with the real cause, without fetching. Linux replaces it,
// and the client keeps reading its old copy.
TEST_F(TLibrariesTest, JarHeldByARunningClient) {
  folder->WriteFile("lib/a.jar", "abc");
  folder->WriteFile("lib/b.jar", "old");
  Serve("a.jar", "abc");
  Serve("b.jar", "fresh");
  UseLibraries(Lib("a.jar", 3) + Lib("b.jar", 5));
  THeldFile held(folder->Path() / "lib" / "b.jar");
  ASSERT_TRUE(held.IsOpen());

  if (!ON_WINDOWS) {
    UpdateLibraries();
    EXPECT_EQ(folder->ReadFile("lib/b.jar"), "fresh");
    EXPECT_EQ(held.Read(), "old");
    EXPECT_TRUE(gui.MessageBoxes().empty());
    return;
  }
  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(folder->ReadFile("lib/b.jar"), "old");
  EXPECT_FALSE(SplashVisible());
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{u"Failed to download library b.jar. The file is in use. "
                                                  u"Please close the Ondaro client and start again."});
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Error: Failed to download library b.jar. lib/b.jar is in use by another program and cannot be replaced.");
  EXPECT_EQ(versionDoc, nullptr);
}

// Only the exact listed size is current: a local file that is larger, by one
// byte or by much, is replaced like a smaller one.
TEST_F(TLibrariesTest, LocalFileOfAnotherSizeIsReplacedWhetherSmallerOrLarger) {
  const std::vector<std::pair<std::string, std::string>> local = {
      {"one-more.jar", "0123456789X"}, {"much-larger.jar", std::string(100000, 'L')}, {"smaller.jar", "0123"}};
  std::string entries;
  for (const auto& [name, content] : local) {
    folder->WriteFile("lib/" + name, content);
    Serve(name, "fresh-" + name.substr(0, 4));
    entries += Lib(name, 10);
  }
  UseLibraries(entries);

  UpdateLibraries();

  EXPECT_EQ(TargetCounts(), (std::map<std::string, int>{
                                {Target("one-more.jar"), 1}, {Target("much-larger.jar"), 1}, {Target("smaller.jar"), 1}}));
  // Compared as a whole so that a failure does not print the large file.
  for (const auto& [name, content] : local) {
    EXPECT_TRUE(folder->ReadFile("lib/" + name) == "fresh-" + name.substr(0, 4)) << name << " was not replaced";
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A link or a second hard link at lib/<name> is replaced by the download and
// never written through: what it leads to outside the install folder keeps
// its content, and a dangling link does not create its target.
TEST_F(TLibrariesTest, DownloadReplacesLinksAndNeverWritesThroughThem) {
  const TTempFolder outside;
  const fs::path victim = outside.WriteFile("victim.txt", "outside content");
  const fs::path hardVictim = outside.WriteFile("hard.txt", "hard-linked content");
  const fs::path lib = folder->Path() / "lib";
  fs::create_directory(lib);
  fs::create_symlink(victim, lib / "link.jar");
  fs::create_symlink(outside.Path() / "created.txt", lib / "dangling.jar");
  fs::create_hard_link(hardVictim, lib / "hard.jar");
  const std::vector<std::pair<std::string, std::string>> libraries = {
      {"link.jar", "library in place of a link"},
      {"dangling.jar", "library in place of a dangling link"},
      {"hard.jar", "library in place of a hard link"},
  };
  std::string entries;
  for (const auto& [name, content] : libraries) {
    Serve(name, content);
    entries += Lib(name, content.size());
  }
  UseLibraries(entries);

  UpdateLibraries();

  for (const auto& [name, content] : libraries) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lib / name)));
    EXPECT_EQ(folder->ReadFile("lib/" + name), content);
  }
  EXPECT_EQ(outside.ReadFile("victim.txt"), "outside content");
  EXPECT_EQ(outside.ReadFile("hard.txt"), "hard-linked content");
  EXPECT_EQ(FolderNames(outside.Path()), (std::set<std::string>{"victim.txt", "hard.txt"}));
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A link at a listed name leads outside lib/: however well the file it
// leads to fits the entry (the listed size, the listed digest too), the
// link is no current jar. A file takes its place and the target stays.
TEST_F(TLibrariesTest, ALinkToAFileOfTheListedSizeIsNoCurrentJar) {
  const TTempFolder outside;
  const std::string jar = "the library as listed";
  struct TCase {
    const char* name;
    std::string entry;
  };
  const TCase cases[] = {{"by its size", Lib("x.jar", jar.size())}, {"with a digest", SignedLib("x.jar", jar)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = outside.WriteFile("elsewhere.jar", jar);
    fs::create_directories(folder->Path() / "lib");
    fs::remove(folder->Path() / "lib/x.jar");
    fs::create_symlink(target, folder->Path() / "lib/x.jar");
    Serve("x.jar", jar);
    ServeByContent("x.jar", jar);
    UseLibraries(c.entry);
    const std::size_t before = server.Targets().size();

    UpdateLibraries();

    EXPECT_EQ(server.Targets().size(), before + 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder->Path() / "lib/x.jar")));
    EXPECT_EQ(folder->ReadFile("lib/x.jar"), jar);
    EXPECT_EQ(outside.ReadFile("elsewhere.jar"), jar);
    EXPECT_TRUE(gui.MessageBoxes().empty());
  }
}

// A download that ends with another size than listed: the splash goes first,
// then the error line and the box; the wrong file goes, nothing after it runs.
// A body longer than listed is stopped once past its size, and the line
// shows the size the server announced or sent up to the stop.
struct TWrongSizeCase {
  const char* id;
  std::string entry;  // the second of three libraries, b.jar
  TTestResponse answer;
  std::int64_t got;
  const char* expected;
  std::string status;  // "" when no answer came
};

void PrintTo(const TWrongSizeCase& c, std::ostream* out) { *out << c.id; }

class TWrongSizeTest : public TLibrariesTest, public ::testing::WithParamInterface<TWrongSizeCase> {};

TEST_P(TWrongSizeTest, EndsTheRunAndRemovesTheWrongFile) {
  const TWrongSizeCase& c = GetParam();
  folder->WriteFile("lib/old.jar", "old");
  Serve("a.jar", "aaaa");
  server.Route(Target("b.jar"), c.answer);
  Serve("c.jar", "c");
  UseLibraries(Lib("a.jar", 4) + c.entry + Lib("c.jar", 1));
  const std::string error = std::string("Failed to download library b.jar. Invalid file size, expecting ") +
                            c.expected + " but got " + std::to_string(c.got) + " bytes.";

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  // libcurl asks again, once, when a reused connection closes without an
  // answer. c.jar may have come meanwhile, over another connection.
  std::map<std::string, int> counts = TargetCounts();
  EXPECT_EQ(counts[Target("a.jar")], 1);
  EXPECT_GE(counts[Target("b.jar")], 1);
  EXPECT_LE(counts[Target("b.jar")], 2);
  EXPECT_LE(counts[Target("c.jar")], 1);
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_FALSE(InLib("b.jar"));
  EXPECT_TRUE(InLib("old.jar"));
  EXPECT_FALSE(InLib("c.jar"));
  EXPECT_EQ(BarValues(), (std::vector<float>{0.0f, 1.0f / 3.0f}));
  EXPECT_FALSE(SplashVisible());
  EXPECT_FALSE(splashWatch->VisibleWhenLogged(error));
  EXPECT_EQ(gui.MessageBoxes(),
            std::vector<Text>{u"Failed to download library b.jar. Invalid file size. Please restart the application."});
  // After the Error line, the status of the answer, when one came.
  const std::vector<std::string> lines = LogLines();
  const std::size_t statusLines = c.status.empty() ? 0 : 1;
  ASSERT_GE(lines.size(), 2u + statusLines);
  EXPECT_EQ(lines[lines.size() - 2 - statusLines], "Error: " + error);
  if (statusLines) {
    EXPECT_EQ(lines[lines.size() - 2], "Error: The server answered " + c.status + ".");
  }
  EXPECT_EQ(lines.back().rfind("Info: [Logger] Statistics:", 0), 0u) << lines.back();
  EXPECT_EQ(versionDoc, nullptr);
}

const std::string ERROR_PAGE = "<html><body>Not Found</body></html>";

TTestResponse ChunkedAnswer(const std::string& body) {
  TTestResponse answer = Answer(body);
  answer.chunked = true;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TWrongSizeTest,
    ::testing::Values(
        TWrongSizeCase{"ShortBody", Lib("b.jar", 10), Answer("12345"), 5, "10", "200 OK"},
        TWrongSizeCase{"LongerBody", Lib("b.jar", 10), Answer("123456789012"), 12, "10", "200 OK"},
        TWrongSizeCase{"LongerChunkedBody", Lib("b.jar", 10), ChunkedAnswer("123456789012"), 12, "10", "200 OK"},
        TWrongSizeCase{"ErrorPage", Lib("b.jar", 10), Answer(ERROR_PAGE, 404),
                       static_cast<std::int64_t>(ERROR_PAGE.size()), "10", "404 Not Found"},
        TWrongSizeCase{"CutBody", Lib("b.jar", 10), FaultyAnswer(TTestResponse::Fault::CutBody, "0123456789", 4), 4,
                       "10", "200 OK"},
        TWrongSizeCase{"NoAnswer", Lib("b.jar", 10), FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), 0, "10", ""},
        TWrongSizeCase{"NoSizeAttribute", "<lib>b.jar</lib>", Answer("abc"), 3, "0", "200 OK"},
        // A missing file is never current, not even for a size of -1.
        TWrongSizeCase{"SizeMinusOne", "<lib size=\"-1\">b.jar</lib>", Answer("abc"), 3, "-1", "200 OK"}),
    [](const auto& info) { return std::string(info.param.id); });

// Names that would leave lib/ or name lib/ itself are neither fetched nor used
// as a path; the run ends before anything else is touched.
class TUnsafeNameTest : public TLibrariesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TUnsafeNameTest, EndsTheRunWithoutTouchingAnything) {
  const std::string& name = GetParam();
  folder->WriteFile("lib/old.jar", "old");
  server.SetHandler([](const std::string&) { return Answer("payload"); });
  UseLibraries(Lib(name, 7) + Lib("a.jar", 7));
  const std::string error = "Failed to download library " + name + ". Invalid library name.";

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(FolderNames(folder->Path()), (std::set<std::string>{"bootstrap.log", "lib"}));
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"old.jar"});
  EXPECT_EQ(folder->ReadFile("lib/old.jar"), "old");
  EXPECT_TRUE(splashWatch->VisibleWhenLogged(error));
  EXPECT_FALSE(SplashVisible());
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{FromUtf8("Failed to download library " + name +
                                                           ". Invalid library name. Please contact IT department.")});
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: " + error), 1);
  EXPECT_EQ(versionDoc, nullptr);
}

// On Windows also the names it would store under another name, or open as a
// stream, a drive's folder or a device.
std::vector<std::string> UnsafeNames() {
  std::vector<std::string> names = {"../x.jar", "a/b.jar", "..", ".", "", "a\\b.jar", "sub/../../x.jar"};
  if (ON_WINDOWS) {
    names.insert(names.end(), {"x.jar.", "x.jar ", "CON", "nul.jar", "AUX", "COM1.jar", "LPT1", "C:x.jar",
                               "x.jar:ads", "a<b.jar", "a>b.jar", "a\"b.jar", "a|b.jar", "a?.jar", "*.jar",
                               "a\tb.jar"});
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Names, TUnsafeNameTest, ::testing::ValuesIn(UnsafeNames()));

class TNoLibrariesTest : public TLibrariesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TNoLibrariesTest, EndsTheRunAndLeavesLibAlone) {
  folder->WriteFile("lib/old.jar", "old");
  UseDocument(GetParam());

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(FolderNames(folder->Path() / "lib"), std::set<std::string>{"old.jar"});
  EXPECT_EQ(gui.MessageBoxes(),
            std::vector<Text>{u"Failed to start ondaro client. No libraries found in version.xml file."});
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines, Concat(BANNER, {"Error: No libraries found in version.xml file.", lines.back()}));
  EXPECT_EQ(versionDoc, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, TNoLibrariesTest,
    ::testing::Values("<version><date>d</date><jres/></version>", "<version><libs/></version>",
                      "<version><libs>text only <!-- and a comment --></libs></version>",
                      "<version><other><lib size=\"3\">a.jar</lib></other><libs></libs></version>"));

// Issue 18: a body without end, listed at 2,504 bytes, stops soon after its
// listed size instead of filling the volume; the run takes the size ending
// and the partial file goes. A length announced past the size refuses the
// body before its first byte.
TEST_F(TLibrariesTest, BodyPastItsListedSizeStopsAndTakesTheSizeEnding) {
  struct TCase {
    const char* id;
    bool chunked;
    std::uint64_t size;
  };
  for (const TCase& c : {TCase{"endless, no length", true, std::uint64_t{1} << 50},
                         TCase{"announced 1 GiB", false, std::uint64_t{1} << 30}}) {
    SCOPED_TRACE(c.id);
    TTestResponse endless;
    endless.generatedSize = c.size;
    endless.chunked = c.chunked;
    server.Route(Target("big.jar"), endless);
    UseLibraries(Lib("big.jar", 2504));

    EXPECT_PROGRAM_ENDS(UpdateLibraries());

    EXPECT_FALSE(InLib("big.jar"));
    ASSERT_FALSE(gui.MessageBoxes().empty());
    EXPECT_EQ(gui.MessageBoxes().back(),
              u"Failed to download library big.jar. Invalid file size. Please restart the application.");
    const std::string line = LogLines()[LogLines().size() - 3];
    EXPECT_EQ(LogLines()[LogLines().size() - 2], "Error: The server answered 200 OK.");
    const std::string start = "Error: Failed to download library big.jar. Invalid file size, expecting 2504 but got ";
    ASSERT_EQ(line.rfind(start, 0), 0u) << line;
    const long long got = std::stoll(line.substr(start.size()));
    if (c.chunked) {
      EXPECT_GT(got, 2504);
      EXPECT_LT(got, 2504 + 4 * RECEIVE_BUFFER_SIZE);
    } else {
      EXPECT_EQ(got, 1LL << 30);
    }
    AttachLog();
  }
}

// Issue 18: a folder at lib/<name> whose size equals the listed one is no
// current jar. Nothing can be written in its place: the size ending shows
// no file (-1), and the folder with what it holds stays.
TEST_F(TLibrariesTest, FolderOfTheListedSizeIsNoCurrentJar) {
  folder->WriteFile("lib/a.jar/inner.txt", "someone's file");
  const std::int64_t folderSize = GetFileSize(u"lib/a.jar");
  ASSERT_GE(folderSize, 0);
  Serve("a.jar", std::string(static_cast<std::size_t>(folderSize), 'a'));
  UseLibraries(Lib("a.jar", static_cast<std::size_t>(folderSize)));

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  EXPECT_EQ(folder->ReadFile("lib/a.jar/inner.txt"), "someone's file");
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info: Downloading library a.jar"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Error: Failed to download library a.jar. Invalid file size, expecting " +
                           std::to_string(folderSize) + " but got -1 bytes."),
            1);
  EXPECT_EQ(gui.MessageBoxes(),
            std::vector<Text>{u"Failed to download library a.jar. Invalid file size. Please restart the application."});
}

// A download of the listed size whose digest differs from the listed one:
// the splash goes, the error line with both digests in lowercase, the box,
// the file removed, nothing after it fetched and no record written.
struct TChecksumCase {
  const char* id;
  std::string listed;  // the sha256 attribute of b.jar
  std::string served;  // what the server sends for b.jar, of the listed size
  std::string expectedInLine;
  // Where b.jar is asked for: named by the listed digest in lowercase, or
  // plainly when the listed text is no digest.
  std::string target;
};

void PrintTo(const TChecksumCase& c, std::ostream* out) { *out << c.id; }

class TChecksumTest : public TLibrariesTest, public ::testing::WithParamInterface<TChecksumCase> {};

TEST_P(TChecksumTest, EndsTheRunAndLeavesNothingUnverified) {
  const TChecksumCase& c = GetParam();
  folder->WriteFile("lib/b.jar", "old b.jar of another size");
  ServeByContent("a.jar", "aaaa");
  server.Route(c.target, Answer(c.served));
  ServeByContent("c.jar", "c");
  UseLibraries(SignedLib("a.jar", "aaaa") + "<lib size=\"" + std::to_string(c.served.size()) + "\" sha256=\"" +
               c.listed + "\">b.jar</lib>" + SignedLib("c.jar", "c"));
  const std::string error = "Failed to download library b.jar. Invalid checksum, expecting " + c.expectedInLine +
                            " but got " + HexOf(c.served) + ".";

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  // c.jar may have come meanwhile, over another connection; it is not kept.
  std::map<std::string, int> counts = TargetCounts();
  EXPECT_EQ(counts[ContentTarget("a.jar", "aaaa")], 1);
  EXPECT_EQ(counts[c.target], 1);
  EXPECT_LE(counts[ContentTarget("c.jar", "c")], 1);
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_FALSE(InLib("b.jar"));
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "aaaa");
  EXPECT_FALSE(InLib("c.jar"));
  EXPECT_FALSE(fs::exists(folder->Path() / "lib.verified"));
  EXPECT_FALSE(SplashVisible());
  EXPECT_FALSE(splashWatch->VisibleWhenLogged(error));
  EXPECT_EQ(gui.MessageBoxes(),
            std::vector<Text>{u"Failed to download library b.jar. Invalid checksum. Please restart the application."});
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Error: " + error);
  EXPECT_EQ(lines[lines.size() - 2], "Error: The server answered 200 OK.");
  EXPECT_EQ(lines.back().rfind("Info: [Logger] Statistics:", 0), 0u) << lines.back();
  EXPECT_EQ(versionDoc, nullptr);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A body past the blocks hashed on the receiving thread.
const std::string& LongBody() {
  static const std::string body((DOWNLOAD_BLOCKS_HASHED_INLINE + 4) * DOWNLOAD_BLOCK_SIZE + 17, 'L');
  return body;
}

INSTANTIATE_TEST_SUITE_P(
    Digests, TChecksumTest,
    ::testing::Values(TChecksumCase{"SameSizeSubstitute", HexOf("honest b!!"), "hostile b!", HexOf("honest b!!"),
                                    ContentTarget("b.jar", "honest b!!")},
                      TChecksumCase{"UpperCaseListed", Upper(HexOf("honest b!!")), "hostile b!", HexOf("honest b!!"),
                                    ContentTarget("b.jar", "honest b!!")},
                      // No file matches a digest that is not 64 hex digits.
                      TChecksumCase{"MalformedListed", "not-a-digest", "honest b!!", "not-a-digest", Target("b.jar")},
                      TChecksumCase{"ShortListed", HexOf("honest b!!").substr(1), "honest b!!",
                                    HexOf("honest b!!").substr(1), Target("b.jar")},
                      // All but the last of the 64 digits alike, for a body
                      // hashed on the receiving thread and for one long
                      // enough for the hashing thread.
                      TChecksumCase{"LastDigitDiffers", WithLastDigitChanged(HexOf("hostile b!")), "hostile b!",
                                    WithLastDigitChanged(HexOf("hostile b!")),
                                    Target("b.jar") + "&sha256=" + WithLastDigitChanged(HexOf("hostile b!"))},
                      TChecksumCase{"LastDigitDiffersOnTheHashingThread", WithLastDigitChanged(HexOf(LongBody())),
                                    LongBody(), WithLastDigitChanged(HexOf(LongBody())),
                                    Target("b.jar") + "&sha256=" + WithLastDigitChanged(HexOf(LongBody()))}),
    [](const auto& info) { return std::string(info.param.id); });

class TVerifiedLibrariesTest : public TLibrariesTest {
 protected:
  void SetUp() override {
    TLibrariesTest::SetUp();
    ServeByContent("a.jar", A);
    ServeByContent("b.jar", B);
    UseLibraries(SignedLib("a.jar", A) + SignedLib("b.jar", B));
  }
  // Makes the files look as if written an hour ago, as on any later start.
  void AgeLibraries() const {
    for (const char* name : {"a.jar", "b.jar"}) {
      fs::last_write_time(folder->Path() / "lib" / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  // Puts other bytes of the same size into the same file, keeping its time.
  void Corrupt(const std::string& name, const std::string& bytes) const {
    const fs::path path = folder->Path() / "lib" / name;
    const fs::file_time_type time = fs::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
    fs::last_write_time(path, time);
  }
  std::size_t Downloads(const std::string& name) const {
    const std::vector<std::string> lines = LogLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Info: Downloading library " + name));
  }

  const std::string A = "library a, version 2";
  const std::string B = "library b, version 2";
};

// The first start fetches and checks both; the next one reads them once and
// records them; a start after that finds the record as it is and leaves it.
// A jar changed on disk with the same size is fetched again on the next start.
TEST_F(TVerifiedLibrariesTest, CurrentJarsAreRecordedAndAChangedOneIsFetchedAgain) {
  UpdateLibraries();
  EXPECT_EQ(Downloads("a.jar") + Downloads("b.jar"), 2u);
  AgeLibraries();
  UpdateLibraries();
  ASSERT_TRUE(fs::exists(folder->Path() / "lib.verified"));
  const std::string record = folder->ReadFile("lib.verified");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2);
  const fs::file_time_type recorded = fs::last_write_time(folder->Path() / "lib.verified");
  fs::last_write_time(folder->Path() / "lib.verified", recorded - std::chrono::hours(1));

  UpdateLibraries();
  EXPECT_EQ(fs::last_write_time(folder->Path() / "lib.verified"), recorded - std::chrono::hours(1));
  EXPECT_EQ(folder->ReadFile("lib.verified"), record);

  std::ofstream(folder->Path() / "lib/a.jar", std::ios::binary) << "library a, version 3";
  UpdateLibraries();

  // Both at the first start (in either order), then the changed one alone.
  const std::vector<std::string> targets = server.Targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ((std::set<std::string>{targets[0], targets[1]}),
            (std::set<std::string>{ContentTarget("a.jar", A), ContentTarget("b.jar", B)}));
  EXPECT_EQ(targets[2], ContentTarget("a.jar", A));
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), A);
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_EQ(FolderNames(folder->Path()), (std::set<std::string>{"bootstrap.log", "lib", "lib.verified"}));
}

// The record is read only up to twice what a record of the listed jars can
// take (a file of short lines once cost 711 MB): a line left by an older
// release still fits and the record serves, while past the bound it is no
// record, so every jar is read again and the changed one fetched.
TEST_F(TVerifiedLibrariesTest, ARecordFarBeyondTheListedJarsIsNotRead) {
  UpdateLibraries();
  AgeLibraries();
  UpdateLibraries();
  Corrupt("a.jar", "library a, version X");
  const fs::path record = folder->Path() / "lib.verified";
  std::ofstream(record, std::ios::app) << "old.jar " << std::string(133, '0') << "\n";
  ASSERT_LE(fs::file_size(record), 2 * 2 * TVerifiedFiles::MaxLineBytes(5));

  UpdateLibraries();
  EXPECT_EQ(Downloads("a.jar"), 1u);  // the first start's

  std::ofstream padded(record, std::ios::app);
  for (int line = 0; line < 1000; ++line) padded << "x" << line << "\n";
  padded.close();
  UpdateLibraries();
  EXPECT_EQ(Downloads("a.jar"), 2u);
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), A);
}

// The record is trusted only as far as its stamps go: a file whose size,
// time and identity it holds is taken without being read (so even bytes
// changed behind its back, with its time put back, pass), while another file
// put in its place with the same size and time is read and fetched again.
TEST_F(TVerifiedLibrariesTest, RecordSparesReadingOnlyTheSameFileUnchanged) {
  UpdateLibraries();
  AgeLibraries();
  UpdateLibraries();
  Corrupt("a.jar", "library a, version X");
  const fs::path b = folder->Path() / "lib/b.jar";
  const fs::path other = folder->WriteFile("b.jar.new", "library b, version X");
  fs::last_write_time(other, fs::last_write_time(b));
  fs::rename(other, b);

  UpdateLibraries();

  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "library a, version X");
  EXPECT_EQ(folder->ReadFile("lib/b.jar"), B);
  EXPECT_EQ(Downloads("a.jar"), 1u);
  EXPECT_EQ(Downloads("b.jar"), 2u);
}

// A jar damaged within the same tick of the file system's clock as its
// download keeps its stamp; fresh files are not recorded, so it is still
// read and fetched again on the next start.
TEST_F(TVerifiedLibrariesTest, JarChangedRightAfterItsDownloadIsFetchedAgain) {
  UpdateLibraries();
  Corrupt("a.jar", "library a, version X");

  UpdateLibraries();

  EXPECT_EQ(folder->ReadFile("lib/a.jar"), A);
  EXPECT_EQ(Downloads("a.jar"), 2u);
  EXPECT_EQ(Downloads("b.jar"), 1u);
}

// A listed file that is already there with the right size but other bytes
// (a jar corrupted on disk before any record) is fetched; the old server's
// document, without digests, leaves the same file alone and writes no record.
TEST_F(TLibrariesTest, DigestDecidesForAFileOfTheRightSizeAndWithoutDigestsNothingChanges) {
  folder->WriteFile("lib/a.jar", "corrupted!");
  ServeByContent("a.jar", "honest a!!");
  UseLibraries(Lib("a.jar", 10));
  UpdateLibraries();
  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "corrupted!");
  EXPECT_FALSE(fs::exists(folder->Path() / "lib.verified"));

  UseLibraries(SignedLib("a.jar", "honest a!!"));
  UpdateLibraries();

  EXPECT_EQ(folder->ReadFile("lib/a.jar"), "honest a!!");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{ContentTarget("a.jar", "honest a!!")});
  const std::vector<std::string> lines = LogLines();
  const auto named = std::find(lines.begin(), lines.end(), "Info: Downloading library a.jar");
  ASSERT_NE(named, lines.end());
  ASSERT_NE(named + 1, lines.end());
  EXPECT_EQ(named[1], "Debug: " + server.BaseUrl() + ContentTarget("a.jar", "honest a!!"));
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A jar on disk of the listed size whose digest differs from the listed one
// in its last digit alone is no current jar: it is fetched (and here, the
// server sending the same bytes, refused).
TEST_F(TLibrariesTest, AJarOnDiskWhoseDigestDiffersInItsLastDigitIsFetched) {
  folder->WriteFile("lib/a.jar", "almost a!!");
  const std::string listed = WithLastDigitChanged(HexOf("almost a!!"));
  server.Route(Target("a.jar") + "&sha256=" + listed, Answer("almost a!!"));
  UseLibraries("<lib size=\"10\" sha256=\"" + listed + "\">a.jar</lib>");

  EXPECT_PROGRAM_ENDS(UpdateLibraries());

  EXPECT_EQ(server.Targets(), std::vector<std::string>{Target("a.jar") + "&sha256=" + listed});
  EXPECT_FALSE(InLib("a.jar"));
}

TEST(IsPlainFileNameTest, AcceptsOnlyANameInsideOneFolder) {
  for (const char16_t* name : {u"a.jar", u"..a", u" lib .jar", u"\u00e9t\u00e9.jar", u"CONSOLE.jar"}) {
    EXPECT_TRUE(IsPlainFileName(name)) << ToUtf8(Text(name));
  }
  for (const Text& name : {Text(), Text(u"."), Text(u".."), Text(u"a/b"), Text(u"a\\b"), Text(u"a\0b", 3)}) {
    EXPECT_FALSE(IsPlainFileName(name)) << ToUtf8(name);
  }
  // Linux stores these as given; Windows would change or redirect them.
  for (const char16_t* name : {u"...", u"x.jar.", u"x.jar ", u"CON", u"Nul.jar", u"C:x.jar", u"a<b.jar", u"a\tb"}) {
    EXPECT_EQ(IsPlainFileName(name), !ON_WINDOWS) << ToUtf8(Text(name));
  }
}

}  // namespace

namespace {

// A jar the server cannot serve now fails as a failed transfer, whatever
// its body's size: nothing of it is written, and right after the size
// ending's Error line one names the status and what to do.
TEST_F(TLibrariesTest, OverloadedServerFailsTheJarNamingTheStatus) {
  struct TCase {
    const char* name;
    TTestResponse answer;
    std::string status;
  };
  const std::string page(786, 'p');
  const std::vector<TCase> cases = {
      {"503 of the listed size", Answer(page, 503),
       "Error: The server answered 503 Service Unavailable. It cannot serve now; please try again in a few minutes."},
      {"429", Answer("slow down", 429),
       "Error: The server answered 429 Too Many Requests. It cannot serve now; please try again in a few minutes."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route(Target("a.jar"), c.answer);
    UseLibraries(Lib("a.jar", 786));
    const std::size_t boxes = gui.MessageBoxes().size();

    EXPECT_PROGRAM_ENDS(UpdateLibraries());

    const std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              "Error: Failed to download library a.jar. Invalid file size, expecting 786 but got 0 bytes.");
    EXPECT_EQ(lines[lines.size() - 2], c.status);
    ASSERT_EQ(gui.MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(gui.MessageBoxes().back(),
              u"Failed to download library a.jar. Invalid file size. Please restart the application.");
    EXPECT_FALSE(InLib("a.jar"));
    AttachLog();
  }
}

}  // namespace
