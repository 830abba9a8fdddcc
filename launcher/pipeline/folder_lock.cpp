#include "launcher/pipeline/folder_lock.h"

#include <optional>
#include <string>

#include "gui/resources.h"
#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/pipeline/startup.h"
#include "platform/file_lock.h"
#include "platform/program_exit.h"

namespace {

// Held until the process ends: the system then releases the lock.
TFileLock& FolderLock() {
  static TFileLock* const lock = new TFileLock();
  return *lock;
}

// The record counts the clients started from this folder; a change since
// this run began means another launcher started one.
std::optional<std::string> recordAtStart;
// Why the lock could not be had, when it could not.
std::optional<std::string> lockFailure;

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

void NoteRecordAtStart(const Text& lockPath) { recordAtStart = TFileLock::ReadRecordAt(lockPath); }

void TakeFolderLock(std::chrono::milliseconds maxWait) {
  TFileLock& lock = FolderLock();
  lockFailure.reset();
  if (!lock.Open(LOCK_FILE)) {
    lockFailure = lock.Failure();
    return;
  }
  if (!recordAtStart) recordAtStart = lock.ReadRecord();
  if (lock.TryLock()) return;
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

void ReportFolderLockFailure() {
  if (lockFailure)
    logger->LogError(LOCK_FAILURE_START + FromUtf8(*lockFailure) + LOCK_FAILURE_END);
}

bool ClientStartedWhileWaiting() {
  return recordAtStart && !lockFailure && FolderLock().ReadRecord() != *recordAtStart;
}

void NoteClientStarted() {
  TFileLock& lock = FolderLock();
  if (lock.TryLock()) lock.WriteRecord(NextRecord(lock.ReadRecord()));
}

void ReleaseFolderLockForTests() {
  FolderLock().Close();
  recordAtStart.reset();
  lockFailure.reset();
}

void SetFolderLockClockForTests(TLockClock clock) { lockClock = clock; }
