#pragma once
// The one line that ends each run's log, for a dashboard to count:
//   Run summary: outcome=OUTCOME version=VERSION files=N bytes=N duration_ms=N
// and, when the run ended on an error, " reason=" and the last Error line.
// The outcomes: client-started, client-start-failed, client-already-started
// (another launcher's client serves), ended (an error ending) and cancelled
// (the user left the retry dialog before the update began). The version is
// "-" until the server has named one, and then its first 64 characters with
// each blank, control or non-ASCII character as "_".

#include <cstdint>

#include "platform/text.h"

inline const Text OUTCOME_CLIENT_STARTED = u"client-started";
inline const Text OUTCOME_CLIENT_START_FAILED = u"client-start-failed";
inline const Text OUTCOME_CLIENT_ALREADY_STARTED = u"client-already-started";
inline const Text OUTCOME_ENDED = u"ended";
inline const Text OUTCOME_CANCELLED = u"cancelled";

// At the start of the run: the clock.
void StartRunSummary();
// Once the log is set up: a writer on the shared logger that remembers the
// last Error line. Until the update worker starts, an ending of the main
// thread (the retry dialog cancelled or closed) logs the line as cancelled;
// afterwards the worker alone logs, as only one thread may.
void AttachRunSummary();
void NoteWorkerStarting();
void NoteReleaseVersion(const Text& version);
void NoteFileFetched(std::int64_t bytes);
void NoteOutcome(const Text& outcome);
// The line, built from what was noted; OUTCOME_ENDED when no outcome was.
Text RunSummaryLine();
// Logs it, once per run.
void LogRunSummary();
