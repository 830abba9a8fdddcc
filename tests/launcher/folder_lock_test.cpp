#include "launcher/pipeline/folder_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/file_lock.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/support/system_kind.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TFolderLockTest : public TLauncherTest {
 protected:
  void TearDown() override {
    SetFolderLockClockForTests(nullptr);
    ReleaseFolderLockForTests();
    other.Close();
    TLauncherTest::TearDown();
  }

  // Another launcher's hold on the folder.
  void HoldAsAnotherLauncher(const std::string& record = "") {
    ASSERT_TRUE(other.Open(LOCK_FILE));
    ASSERT_TRUE(other.TryLock());
    if (!record.empty()) other.WriteRecord(record);
  }

  // Ticks of the waiting splash's timer; the other launcher ends at the given one.
  void PushTicksEndingOtherAt(int endingTick, const std::string& recordAtEnd = "") {
    for (int tick = 1; tick <= endingTick; ++tick) {
      gui.PushStep([this, tick, endingTick, recordAtEnd](TScriptedBackend& backend) {
        if (tick == endingTick) {
          if (!recordAtEnd.empty()) other.WriteRecord(recordAtEnd);
          other.Close();
        }
        return backend.NextTick();
      });
    }
  }

  bool HeldByThisRun() {
    TFileLock probe;
    return probe.Open(LOCK_FILE) && !probe.TryLock();
  }

  TFileLock other;
};

TEST_F(TFolderLockTest, AFreeFolderIsTakenAtOnceWithoutAWindow) {
  TakeFolderLock(FOLDER_LOCK_WAIT);

  EXPECT_TRUE(HeldByThisRun());
  EXPECT_TRUE(gui.Windows().empty());
  EXPECT_TRUE(gui.Timers().empty());
  EXPECT_FALSE(ClientStartedWhileWaiting());
  // Nothing of the log exists before the lock is held.
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "bootstrap.log"));
}

TEST_F(TFolderLockTest, ASecondRunWaitsWithItsSplashUntilTheFirstEnds) {
  HoldAsAnotherLauncher();
  PushTicksEndingOtherAt(3);

  TakeFolderLock(FOLDER_LOCK_WAIT);

  EXPECT_TRUE(HeldByThisRun());
  EXPECT_EQ(gui.PendingSteps(), 0u);
  // The splash window, up while waiting, stays the run's splash window.
  ASSERT_NE(splashWindow, 0);
  const TScriptedGadget splash = gui.Gadget(splashWindow);
  EXPECT_TRUE(splash.visible);
  EXPECT_EQ(splash.width, 595);
  EXPECT_EQ(splash.height, 366);
  EXPECT_NE(progressBar, 0);
  ASSERT_EQ(gui.Timers().size(), 1u);
  EXPECT_TRUE(gui.Timers()[0].stopped);
  EXPECT_TRUE(gui.MessageBoxes().empty());
  EXPECT_FALSE(ClientStartedWhileWaiting());
}

TEST_F(TFolderLockTest, AfterTheLongestWaitTheRunEndsWithABoxAndNoLog) {
  HoldAsAnotherLauncher();
  for (int tick = 0; tick < 100; ++tick) {
    gui.PushStep([](TScriptedBackend& backend) {
      std::this_thread::sleep_for(10ms);
      return backend.NextTick();
    });
  }

  EXPECT_PROGRAM_ENDS(TakeFolderLock(100ms));

  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{LOCK_TIMEOUT_BOX});
  EXPECT_EQ(LOCK_TIMEOUT_BOX,
            u"Failed to start ondaro client. Another launcher is still working in this folder. Please try again "
            u"later.");
  EXPECT_FALSE(gui.Gadget(splashWindow).visible);
  EXPECT_GT(gui.PendingSteps(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "bootstrap.log"));
}

// The time of the scripted clock, moved on by the test's steps.
std::chrono::steady_clock::time_point scriptedNow;

// The box comes once the longest wait has passed, about 2 minutes, measured
// by a clock the ticks move on by a second each: a run given up on too soon
// or left waiting far longer both show.
TEST_F(TFolderLockTest, TheLongestWaitIsAboutTwoMinutes) {
  HoldAsAnotherLauncher();
  scriptedNow = std::chrono::steady_clock::time_point();
  SetFolderLockClockForTests([] { return scriptedNow; });
  int ticks = 0;
  for (int step = 0; step < 150; ++step) {
    gui.PushStep([&ticks](TScriptedBackend& backend) {
      scriptedNow += 1s;
      ++ticks;
      return backend.NextTick();
    });
  }

  EXPECT_PROGRAM_ENDS(TakeFolderLock(FOLDER_LOCK_WAIT));

  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{LOCK_TIMEOUT_BOX});
  EXPECT_GE(ticks, 119);
  EXPECT_LE(ticks, 121);
}

TEST_F(TFolderLockTest, ClosingTheWaitingSplashEndsTheRun) {
  HoldAsAnotherLauncher();
  gui.PushStep([](TScriptedBackend& backend) { return backend.CloseWindow(); });

  EXPECT_PROGRAM_ENDS(TakeFolderLock(FOLDER_LOCK_WAIT));

  EXPECT_TRUE(gui.MessageBoxes().empty());
}

TEST_F(TFolderLockTest, TheClientIsStartedOncePerWait) {
  struct TCase {
    const char* name;
    bool waits;
    std::string recordBefore;
    std::string recordAfter;
    bool startedMeanwhile;
  };
  const TCase cases[] = {
      {"not waited, a client started before", false, "4", "", false},
      {"waited, the other started its client", true, "4", "5", true},
      {"waited, the first client of the folder", true, "", "1", true},
      {"waited, the other ended without a client", true, "4", "4", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder->Path() / "bootstrap.lock");
    if (c.waits) {
      HoldAsAnotherLauncher(c.recordBefore);
      PushTicksEndingOtherAt(2, c.recordAfter);
    } else if (!c.recordBefore.empty()) {
      folder->WriteFile("bootstrap.lock", c.recordBefore);
    }

    TakeFolderLock(FOLDER_LOCK_WAIT);

    EXPECT_EQ(ClientStartedWhileWaiting(), c.startedMeanwhile);
    ReleaseFolderLockForTests();
    other.Close();
  }
}

// A launcher that reaches the lock only after another one started the
// client and ended (both started at once) starts none either: what counts is
// the record as it stood when this launcher started.
TEST_F(TFolderLockTest, AClientStartedSinceThisRunBeganCountsWithoutAWait) {
  folder->WriteFile("bootstrap.lock", "4");
  NoteRecordAtStart(LOCK_FILE);
  HoldAsAnotherLauncher("5");
  other.Close();

  TakeFolderLock(FOLDER_LOCK_WAIT);

  EXPECT_TRUE(gui.Windows().empty());
  EXPECT_TRUE(ClientStartedWhileWaiting());
}

// Whatever else stands at the lock file's name is replaced by a regular file
// of the launcher's own, never opened through: the lock then holds for every
// launcher, the record can be read, and nothing outside the folder changes.
TEST_F(TFolderLockTest, WhatIsNoLockFileOfOursIsReplacedAndTheLockHolds) {
  const TTempFolder outside;
  const fs::path lockFile = folder->Path() / "bootstrap.lock";
  const fs::path victim = outside.Path() / "thesis.odt";
  const std::function<bool()> puts[] = {
      [&] { return (fs::create_symlink(victim, lockFile), true); },
      [&] { return (fs::create_symlink(outside.Path() / "created", lockFile), true); },
      [&] { return fs::create_directories(lockFile / "inner"); },
      [&] { return MakeNamedPipe(lockFile); },
      [&] { return (fs::create_hard_link(victim, lockFile), true); },
  };
  for (std::size_t i = 0; i < std::size(puts); ++i) {
    SCOPED_TRACE(i);
    ReleaseFolderLockForTests();
    fs::remove_all(lockFile);
    outside.WriteFile("thesis.odt", "2");
    try {
      if (!puts[i]()) continue;
    } catch (const fs::filesystem_error&) {
      continue;  // no links or pipes on this system
    }
    NoteRecordAtStart(LOCK_FILE);

    TakeFolderLock(FOLDER_LOCK_WAIT);

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile)));
    EXPECT_TRUE(HeldByThisRun());
    EXPECT_FALSE(ClientStartedWhileWaiting());
    NoteClientStarted();
    EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "1");
    EXPECT_EQ(outside.ReadFile("thesis.odt"), "2");
    EXPECT_FALSE(fs::exists(outside.Path() / "created"));
    EXPECT_TRUE(gui.Windows().empty());
  }
}

// A lock file that cannot be written (immutable here; another user's file
// alike) is opened for reading: its lock holds as ever, only its record
// stays as it is.
TEST_F(TFolderLockTest, ALockFileThatCannotBeWrittenStillLocks) {
  const fs::path lockFile = folder->WriteFile("bootstrap.lock", "7");
  if (!SetImmutable(lockFile, true)) GTEST_SKIP() << "no immutable files here";
  struct TMutable {
    fs::path path;
    ~TMutable() { SetImmutable(path, false); }
  } restore{lockFile};
  HoldAsAnotherLauncher();
  PushTicksEndingOtherAt(2);

  TakeFolderLock(FOLDER_LOCK_WAIT);

  EXPECT_EQ(gui.PendingSteps(), 0u);  // it waited for the other launcher
  ASSERT_EQ(gui.Timers().size(), 1u);
  EXPECT_TRUE(HeldByThisRun());
  NoteClientStarted();
  EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "7");
}

// The lock file is made as the launcher's other files are, with the
// permissions the user's umask leaves: in a folder shared by a group
// (umask 002) the group's launchers can take it too.
TEST_F(TFolderLockTest, TheLockFileIsMadeWithTheUsersPermissions) {
  if (ON_WINDOWS) GTEST_SKIP() << "Windows files carry no Unix permission bits";
  const mode_t before = umask(002);
  TakeFolderLock(FOLDER_LOCK_WAIT);
  umask(before);
  EXPECT_EQ(fs::status(folder->Path() / "bootstrap.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read);
}

// When the lock cannot be had at all the run goes on as it would without
// it, and says so in its log.
TEST_F(TFolderLockTest, ALockThatCannotBeHadIsAnErrorLineAndTheRunGoesOn) {
  if (ON_WINDOWS) GTEST_SKIP() << "Windows cannot remove the current directory";
  const fs::path gone = folder->Path() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);

  TakeFolderLock(FOLDER_LOCK_WAIT);

  fs::current_path(folder->Path());
  EXPECT_TRUE(gui.Windows().empty());
  AttachLog();
  ReportFolderLockFailure();
  EXPECT_EQ(LogLines(), TLines{"Error: Could not lock bootstrap.lock (No such file or directory). Another launcher "
                               "may work in this folder at the same time. Make sure this user can create and read "
                               "files in the install folder."});
}

TEST_F(TFolderLockTest, EachStartedClientCountsInTheLockFile) {
  folder->WriteFile("bootstrap.lock", "41");
  TakeFolderLock(FOLDER_LOCK_WAIT);

  NoteClientStarted();
  EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "42");
  NoteClientStarted();
  EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "43");
}

}  // namespace
