#pragma once
// One launcher at a time in a folder. Two runs working on lib/ and jre/ at
// once (a double click, a login script beside the user) garbled the log,
// started the client twice and could leave a broken runtime; so every run
// holds an exclusive lock on LOCK_FILE, beside the log, from before the log
// is opened until it ends.

#include <chrono>

#include "platform/text.h"

// Notes the lock file's record (at the path, as the program starts, before
// anything else takes time): see ClientStartedWhileWaiting.
void NoteRecordAtStart(const Text& lockPath);

// Takes the folder's lock. When another launcher holds it, waits with the
// splash window up (which then stays the run's splash window) until it is
// free; after `maxWait` ends the program with a message box. A close of the
// splash window ends the program. A lock file that cannot be had at all is
// passed over: the run goes on as it would without it, and
// ReportFolderLockFailure tells the log.
void TakeFolderLock(std::chrono::milliseconds maxWait);
// An Error line when this run goes on without the lock; once the log is open.
void ReportFolderLockFailure();

// Whether another launcher started the client since this run began (while
// this one waited, or just before it took the lock): then the user's client
// is already running and this run starts none.
bool ClientStartedWhileWaiting();
// Notes in the lock file that this run has started the client.
void NoteClientStarted();

// Lets go of the lock before the process ends, so a test can remove its folder.
void ReleaseFolderLockForTests();
// The clock the longest wait is measured by: a test's script in place of the
// steady clock, so that minutes pass in a moment (nullptr: the steady clock).
using TLockClock = std::chrono::steady_clock::time_point (*)();
void SetFolderLockClockForTests(TLockClock clock);
