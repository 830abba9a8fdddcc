/*
 * Runs the launcher's start-up steps one by one, from finding the program's folder to the main
 * event loop, and checks what each leaves behind. Most tests use the shared launcher fixture,
 * whose scripted GUI backend records message boxes, windows and gadgets; a test that loops over
 * cases with boxes or events installs a new backend per case, so records do not mix. A step that
 * must end the program is wrapped in EXPECT_PROGRAM_ENDS, and its box is read afterwards. The
 * globals config, logger, splashWindow and progressBar carry input and results between a step and
 * its checks.
 */
#include "launcher/pipeline/startup.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gui/resources.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "logging/log_writer.h"
#include "logging/logger.h"
#include "platform/filesystem.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/support/system_kind.h"

namespace {

using StartupTest = TLauncherTest;

// Gives the local date in the form the version box uses, such as "05 Mar 2024". That is 11
// characters and a terminator, well within the 32 bytes.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%d %b %Y", std::localtime(&now));  // this test runs in the C locale
  return date;
}

// --- Step 1: the program's folder

TEST(ProgramFolder, CutsAtTheLastSeparatorAndKeepsARootsSlash) {
  // "\\" separates folders on Windows only; on Linux it is a letter of a name.
  const struct {
    Text path;
    // Expected where only "/" separates. "C:\\launcher.exe" has no "/" there, so it names no
    // folder and gives an empty text; in "/home/ann/a\\launcher" the file is "a\\launcher" and the
    // folder "/home/ann".
    Text onLinux;
    // Expected where both characters separate. The result is written with "/" throughout, so
    // "C:/apps\\ondaro/launcher.exe" gives "C:/apps/ondaro".
    Text onWindows;
  } cases[] = {
      {u"/opt/ondaro/ondaro-launcher", u"/opt/ondaro", u"/opt/ondaro"},
      {u"/ondaro-launcher", u"/", u"/"},
      {u"C:\\Program Files\\Ondaro\\launcher.exe", u"", u"C:/Program Files/Ondaro"},
      {u"C:\\launcher.exe", u"", u"C:/"},
      {u"C:/apps\\ondaro/launcher.exe", u"C:/apps\\ondaro", u"C:/apps/ondaro"},
      {u"\\\\server\\share\\launcher.exe", u"", u"//server/share"},
      {u"/home/ann/a\\b/ondaro-launcher", u"/home/ann/a\\b", u"/home/ann/a/b"},
      {u"/home/ann/a\\launcher", u"/home/ann", u"/home/ann/a"},
      {u"launcher", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    EXPECT_EQ(ProgramFolder(c.path), ON_WINDOWS ? c.onWindows : c.onLinux);
  }
}

TEST_F(StartupTest, ChangeToProgramFolderMakesTheProgramsFolderCurrent) {
  const std::filesystem::path program = ThisProgramPath();
  // If the test already started in the program's folder, the check below would pass even when the
  // call did nothing.
  ASSERT_NE(std::filesystem::current_path(), program.parent_path());
  ChangeToProgramFolder();
  EXPECT_EQ(std::filesystem::current_path(), program.parent_path());
}

// A folder that cannot be made current: the program ends after a box naming
// it, and nothing happens in the folder it was started from.
TEST_F(StartupTest, AFailedChangeOfFolderEndsBeforeAnythingElse) {
  const std::filesystem::path startedIn = std::filesystem::current_path();
  const struct {
    Text programPath;
    // The words the box must carry after "Cannot open the folder ". A known path is named by its
    // folder, without the program's own name; an empty path gives "of the program".
    Text named;
  } cases[] = {
      {u"/nonexistent-ondaro/caf\xDCE9/ondaro-launcher", u"/nonexistent-ondaro/caf\xDCE9"},
      {u"", u"of the program"},  // the program's path could not be read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.programPath));
    // A backend per case keeps the list of boxes to this case's single box.
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    EXPECT_PROGRAM_ENDS(ChangeToProgramFolder(c.programPath));
    EXPECT_EQ(backend.MessageBoxes(), std::vector<Text>{u"Failed to start ondaro client. Cannot open the folder " +
                                                        c.named + u". Please contact IT department."});
    EXPECT_EQ(std::filesystem::current_path(), startedIn);
  }
  // Being still empty shows that no file, such as a log, was made in the start folder before the
  // program ended.
  EXPECT_TRUE(std::filesystem::is_empty(startedIn));
}

TEST_F(StartupTest, AFolderWhoseNameIsNotUtf8BecomesCurrent) {
  // The byte E9 on its own is not valid UTF-8. The temporary folder's path is made canonical
  // because current_path() reports a path without symbolic links, and the two are compared below.
  const std::filesystem::path install = std::filesystem::canonical(folder->Path()) / "Ondaro caf\xE9";
  std::filesystem::create_directory(install);
  // The program file itself is never created: only the folder part of the path matters.
  ChangeToProgramFolder(FromPathBytes((install / "ondaro-launcher").string()));
  EXPECT_EQ(std::filesystem::current_path(), install);
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// On Linux a "\\" in the folder's name is part of it: the run stays in that
// folder, never in a sibling whose path has a "/" there.
TEST_F(StartupTest, AFolderWithABackslashInItsNameBecomesCurrentOnLinux) {
  if (ON_WINDOWS) GTEST_SKIP() << "\\ separates folders on Windows";
  const std::filesystem::path root = std::filesystem::canonical(folder->Path());
  // The sibling a/b really exists, so turning "\\" into "/" would change folder without an error;
  // only the comparison of paths below would notice.
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directory(root / "a\\b");
  ChangeToProgramFolder(FromPathBytes((root / "a\\b" / "ondaro-launcher").string()));
  EXPECT_EQ(std::filesystem::current_path(), root / "a\\b");
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// --- Step 4: the version box

TEST_F(StartupTest, OnlyASingleDashVShowsTheVersionBoxAndEnds) {
  // The option counts only as the sole argument and letter for letter: a second argument, a
  // capital, a trailing blank or a second dash makes it ordinary. The calls below must therefore
  // return and show no box.
  const std::vector<std::vector<std::string>> ignored = {
      {}, {"-v", "x"}, {"x", "-v"}, {"-V"}, {"--v"}, {"-v "}, {"v"}, {""}, {"-version"},
      // GUI toolkit options are arguments like any other.
      {"-v", "--g-fatal-warnings"}, {"--name=x", "-v"}, {"--display", ":0", "-v"}};
  for (const auto& arguments : ignored) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    ShowVersionInfo(arguments);
  }
  EXPECT_TRUE(gui.MessageBoxes().empty());

  // The date is taken before and after the call, and either is accepted, so a run that passes
  // midnight does not fail.
  const std::string before = Today();
  EXPECT_PROGRAM_ENDS(ShowVersionInfo({"-v"}));
  const std::string after = Today();
  ASSERT_EQ(gui.MessageBoxes().size(), 1u);
  const std::string box = ToUtf8(gui.MessageBoxes()[0]);
  const std::string start = "Ondaro Client Launcher \nVersion: 1.0.1.15\nDate: ";
  EXPECT_TRUE(box == start + before || box == start + after) << box;
  EXPECT_TRUE(gui.Windows().empty());
}

// --- Step 5: free space

TEST(VolumePath, TakesADriveOrElseTheRoot) {
  // A drive counts only when a separator follows the colon: "D:\\ondaro" gives "D:/", while "C:"
  // alone falls back to "/", as do a network share and an empty text.
  const std::pair<Text, Text> cases[] = {
      {u"C:/Program Files/Ondaro", u"C:/"},
      {u"D:\\ondaro", u"D:/"},
      {u"C:/", u"C:/"},
      {u"C:", u"/"},
      {u"/home/user/ondaro", u"/"},
      {u"\\\\server\\share\\ondaro", u"/"},
      {u"", u"/"},
  };
  for (const auto& [dir, volume] : cases) {
    SCOPED_TRACE(ToUtf8(dir));
    EXPECT_EQ(VolumePath(dir), volume);
  }
}

TEST_F(StartupTest, GetFreeSpaceMBCountsAllFreeBlocksOfTheCurrentVolume) {
  const std::int64_t freeBytes = FreeBytesOfCurrentVolume();
  ASSERT_GE(freeBytes, 0);
  // Bytes become MiB by dividing by 1024 * 1024, rounded down: 1,572,864,000 bytes give 1500.
  const std::int64_t expected = freeBytes / 1048576;
  // Other programs may write to the volume meanwhile.
  EXPECT_NEAR(static_cast<double>(GetFreeSpaceMB()), static_cast<double>(expected), 64.0);
}

TEST_F(StartupTest, FreeSpaceRule) {
  // What stands under a name in the install folder. File is there to show that a plain file named
  // lib or jre does not count as the folder.
  enum class TEntry { None, Folder, File };
  struct TCase {
    const char* name;
    std::int64_t freeMB;
    TEntry lib;
    TEntry jre;
    // True with at least 700 MB free or with both folders present. So 700 with no folder goes on,
    // 699 with both goes on, and 699 with only one ends the program.
    bool goesOn;
  };
  const TCase cases[] = {
      {"700 MiB", 700, TEntry::None, TEntry::None, true},
      {"plenty", 500000, TEntry::None, TEntry::None, true},
      {"699 MiB with both folders", 699, TEntry::Folder, TEntry::Folder, true},
      {"0 MiB with both folders", 0, TEntry::Folder, TEntry::Folder, true},
      {"699 MiB with only lib", 699, TEntry::Folder, TEntry::None, false},
      {"699 MiB with only jre", 699, TEntry::None, TEntry::Folder, false},
      {"a file named jre next to folder lib", 699, TEntry::Folder, TEntry::File, false},
      {"a file named lib next to folder jre", 699, TEntry::File, TEntry::Folder, false},
      {"nothing at all", 0, TEntry::None, TEntry::None, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder install;
    // CheckFreeSpace is given no path and looks for lib and jre in the current folder, so the
    // case's folder is made current. The guard is declared after the folder and is therefore
    // destroyed before it.
    TCurrentDirGuard inInstall(install.Path());
    for (const auto& [name, entry] : {std::pair{"lib", c.lib}, std::pair{"jre", c.jre}}) {
      if (entry == TEntry::Folder) std::filesystem::create_directory(install.Path() / name);
      if (entry == TEntry::File) install.WriteFile(name, "");
    }
    TScriptedBackend boxes;
    SetGuiBackend(&boxes);
    if (c.goesOn) {
      CheckFreeSpace(c.freeMB);
      EXPECT_TRUE(boxes.MessageBoxes().empty());
    } else {
      EXPECT_PROGRAM_ENDS(CheckFreeSpace(c.freeMB));
      EXPECT_EQ(boxes.MessageBoxes(), std::vector<Text>{u"This volume has only " + ToText(c.freeMB) +
                                                     u" MB. Please make sure that you have at least 700 MB in "
                                                     u"order to run this application."});
    }
  }
}

// --- Step 7: the logger

TEST_F(StartupTest, SetUpLoggerChoosesTheLevelAndWritesFourLines) {
  // Only the exact text "debug" gives level 7. Other letter case, a leading blank, an unknown word
  // and an empty text give 6.
  const std::pair<Text, int> cases[] = {
      {u"debug", 7}, {u"Debug", 6}, {u"DEBUG", 6}, {u" debug", 6}, {u"info", 6}, {u"", 6}, {u"trace", 6}};
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(ToUtf8(level));
    // The logger is a single shared object. Closing it drops the previous case's writers, which
    // would otherwise break the count of two below.
    TLogger::GetInstance().Close();
    config = TConfig{u"srv01", u"8080", level, {}, {}};
    // Cleared so that the check after the call proves SetUpLogger sets it.
    logger = nullptr;
    SetUpLogger();
    EXPECT_EQ(logger, &TLogger::GetInstance());
    // The file's writer, and the run summary's memory of the last Error line.
    ASSERT_EQ(logger->GetLogWriters().size(), 2u);
    EXPECT_EQ(logger->GetLogWriters()[0]->GetLevel(), expected);
    // A probe for the level in effect: at 7 it adds a fifth line to the log, at 6 it leaves no
    // trace.
    LogDebug(u"after set-up");
    std::vector<std::string> lines = {"Info: Launcher version: 1.0.1", "Info: Server address: srv01",
                                      "Info: Server port: 8080", "Info: Logger level: " + ToUtf8(level)};
    if (expected == 7) lines.push_back("Debug: after set-up");
    EXPECT_EQ(LogLines(), lines);
  }
}

TEST_F(StartupTest, SetUpLoggerWritesTheTextsAsConfigured) {
  // Blanks around the address are kept and its line break is written as a backslash and an "n".
  // The level is quoted as "Debug" although it counts as info.
  config = TConfig{u" srv 01\n", u"", u"Debug", {{u"x", u"1"}}, {}};
  SetUpLogger();
  // Each record stays on its line.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: Launcher version: 1.0.1", "Info: Server address:  srv 01\\n",
                                                  "Info: Server port: ", "Info: Logger level: Debug"}));
}

// --- Step 11: the splash window

TEST_F(StartupTest, SplashWindowWithPictureAndBlackProgressBar) {
  const std::optional<TPicture> picture = LoadResourcePicture(SPLASH_RESOURCE);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 595);
  EXPECT_EQ(picture->height, 346);

  OpenSplashWindow(picture);

  ASSERT_EQ(gui.GadgetCount(), 3u);
  const TScriptedGadget window = gui.Gadget(gui.GadgetByIndex(0));
  EXPECT_EQ(window.id, splashWindow);
  EXPECT_EQ(window.kind, TGadgetKind::Window);
  EXPECT_EQ(window.text, u"Ondaro");
  EXPECT_EQ(window.width, 595);
  // 20 more than the picture's 346, which leaves a strip for the progress bar below the panel.
  EXPECT_EQ(window.height, 366);
  EXPECT_EQ(window.style, 512);
  EXPECT_TRUE(window.visible);

  const TScriptedGadget panel = gui.Gadget(gui.GadgetByIndex(1));
  EXPECT_EQ(panel.kind, TGadgetKind::Panel);
  EXPECT_EQ(panel.window, splashWindow);
  EXPECT_EQ(std::vector<int>({panel.x, panel.y, panel.width, panel.height, panel.style}),
            std::vector<int>({0, 0, 595, 346, 0}));
  EXPECT_EQ(panel.text, u"");
  ASSERT_TRUE(panel.picture.has_value());
  EXPECT_EQ(panel.picture->rgb, picture->rgb);
  EXPECT_EQ(panel.pictureMode, 4);

  const TScriptedGadget bar = gui.Gadget(gui.GadgetByIndex(2));
  EXPECT_EQ(bar.id, progressBar);
  EXPECT_EQ(bar.kind, TGadgetKind::ProgressBar);
  EXPECT_EQ(bar.window, splashWindow);
  // The bar is placed from the client area: with 595 by 366 it starts at x 5 and y 351, is 585
  // wide and ends at y 358, below the picture.
  const int w = gui.ClientWidth(splashWindow);
  const int h = gui.ClientHeight(splashWindow);
  EXPECT_EQ(std::vector<int>({w, h}), std::vector<int>({595, 366}));
  EXPECT_EQ(std::vector<int>({bar.x, bar.y, bar.width, bar.height, bar.style}),
            std::vector<int>({5, h - 15, w - 10, 7, 0}));
  EXPECT_EQ(bar.color, (TColor{0, 0, 0}));
  EXPECT_TRUE(bar.progressValues.empty());
}

TEST_F(StartupTest, SplashWindowWithoutPictureLeavesThePanelEmpty) {
  OpenSplashWindow(std::nullopt);
  const TGadget panel = gui.GadgetsOfKind(TGadgetKind::Panel).at(0);
  EXPECT_FALSE(gui.Gadget(panel).picture.has_value());
  EXPECT_NE(progressBar, 0);
  EXPECT_EQ(gui.Gadget(progressBar).color, (TColor{0, 0, 0}));
}

// --- Step 13: the main event loop

TEST_F(StartupTest, MainLoopIgnoresEverythingButAWindowClose) {
  OpenSplashWindow(std::nullopt);
  const TGadget timer = gui.CreateTimer(1.0);
  gui.PushTicks(3, timer);
  gui.PushEvent({EVENT_TIMER, 50, timer});
  gui.PushEvent({EVENT_GADGET, 0, progressBar});
  // An event of another kind is ignored even when it names the splash window.
  gui.PushEvent({0x1234, 1, splashWindow});
  // The script runs out without an ending: the loop went on waiting.
  EXPECT_THROW(RunMainLoop(), std::runtime_error);
  EXPECT_TRUE(gui.Gadget(progressBar).progressValues.empty());
  EXPECT_TRUE(gui.Gadget(splashWindow).visible);
}

TEST_F(StartupTest, MainLoopEndsOnAnyWindowClose) {
  for (const bool fromSplash : {true, false}) {
    SCOPED_TRACE(fromSplash ? "splash window" : "another window");
    TScriptedBackend events;
    SetGuiBackend(&events);
    OpenSplashWindow(std::nullopt);
    events.PushEvent({EVENT_GADGET, 0, progressBar});
    // The loop does not look at which window was closed: 999 is not the splash window, and its
    // close ends the program too.
    events.PushEvent({EVENT_CLOSE_WINDOW, 0, fromSplash ? splashWindow : 999});
    // Must stay unread. The one pending step counted below shows that the loop stopped at the
    // close.
    events.PushEvent({EVENT_GADGET, 0, progressBar});
    EXPECT_PROGRAM_ENDS(RunMainLoop());
    EXPECT_EQ(events.PendingSteps(), 1u);
  }
}

}  // namespace
