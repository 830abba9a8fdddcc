#pragma once
// One launcher at a time in a folder. Two runs working on lib/ and jre/ at
// once (a double click, a login script beside the user) garbled the log,
// started the client twice and could leave a broken runtime; so every run
// holds an exclusive lock on LOCK_FILE, beside the log, from before the log
// is opened until it ends.

#include <chrono>

// Takes the folder's lock. When another launcher holds it, waits with the
// splash window up (which then stays the run's splash window) until it is
// free; after `maxWait` ends the program with a message box. A close of the
// splash window ends the program. A lock file that cannot be opened is
// passed over: the run goes on as it always did.
void TakeFolderLock(std::chrono::milliseconds maxWait);

// Whether a launcher that this one waited for started the client meanwhile:
// then the user's client is already running and this run starts none.
bool ClientStartedWhileWaiting();
// Notes in the lock file that this run has started the client.
void NoteClientStarted();

// Lets go of the lock before the process ends, so a test can remove its folder.
void ReleaseFolderLockForTests();
// The clock the longest wait is measured by: a test's script in place of the
// steady clock, so that minutes pass in a moment (nullptr: the steady clock).
using TLockClock = std::chrono::steady_clock::time_point (*)();
void SetFolderLockClockForTests(TLockClock clock);
