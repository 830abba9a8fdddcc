#include "launcher/folder_lock.h"

#include <optional>
#include <string>

#include "gui/resources.h"
#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/startup.h"
#include "platform/file_lock.h"
#include "platform/program_exit.h"

namespace {

// Held until the process ends: the system then releases the lock.
TFileLock& FolderLock() {
  static TFileLock* const lock = new TFileLock();
  return *lock;
}

// The record counts the clients started from this folder; a change while
// this run waited means the other launcher started one.
std::optional<std::string> recordBeforeWaiting;

TLockClock lockClock = nullptr;

std::chrono::steady_clock::time_point Now() { return lockClock ? lockClock() : std::chrono::steady_clock::now(); }

std::string NextRecord(const std::string& record) {
  unsigned long long count = 0;
  for (const char digit : record) {
    if (digit < '0' || digit > '9') break;
    count = count * 10 + static_cast<unsigned>(digit - '0');
  }
  return std::to_string(count + 1);
}

void WaitForEvent(int id) {
  for (;;) {
    const int got = Gui().WaitEvent().id;
    if (got == EVENT_CLOSE_WINDOW) EndProgram();
    if (got == id) return;
  }
}

}  // namespace

void TakeFolderLock(std::chrono::milliseconds maxWait) {
  TFileLock& lock = FolderLock();
  recordBeforeWaiting.reset();
  if (!lock.Open(LOCK_FILE) || lock.TryLock()) return;
  recordBeforeWaiting = lock.ReadRecord();
  OpenSplashWindow(LoadResourcePicture(SPLASH_RESOURCE));
  TGuiBackend& gui = Gui();
  const TGadget timer = gui.CreateTimer(LOCK_POLL_HZ);
  const auto deadline = Now() + maxWait;
  while (!lock.TryLock()) {
    if (Now() >= deadline) {
      gui.StopTimer(timer);
      gui.Hide(splashWindow);
      gui.MessageBox(LOCK_TIMEOUT_BOX);
      EndProgram();
    }
    WaitForEvent(EVENT_TIMER);
  }
  // Its ticks would otherwise keep reaching the main loop.
  gui.StopTimer(timer);
}

bool ClientStartedWhileWaiting() {
  return recordBeforeWaiting && FolderLock().ReadRecord() != *recordBeforeWaiting;
}

void NoteClientStarted() {
  TFileLock& lock = FolderLock();
  if (lock.TryLock()) lock.WriteRecord(NextRecord(lock.ReadRecord()));
}

void ReleaseFolderLockForTests() {
  FolderLock().Close();
  recordBeforeWaiting.reset();
}

void SetFolderLockClockForTests(TLockClock clock) { lockClock = clock; }
