#include "launcher/folder_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/file_lock.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using namespace std::chrono_literals;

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

TEST_F(TFolderLockTest, EachStartedClientCountsInTheLockFile) {
  folder->WriteFile("bootstrap.lock", "41");
  TakeFolderLock(FOLDER_LOCK_WAIT);

  NoteClientStarted();
  EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "42");
  NoteClientStarted();
  EXPECT_EQ(folder->ReadFile("bootstrap.lock"), "43");
}

}  // namespace
