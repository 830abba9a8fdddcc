#pragma once
// Waits until the update server answers, with the retry dialog's countdown.

#include <functional>
#include <string>

#include "gui/toolkit.h"
#include "platform/text.h"

// What one attempt to reach the server gave: exactly "No error" when it
// answered, else the error the dialog shows; and the answer's Retry-After
// header, "" without one.
struct TAttemptResult {
  Text text;
  std::string retryAfter;
};
using TAttempt = std::function<TAttemptResult()>;

// Returns once a probe succeeded; ends the program when the user gives up.
void WaitForServer();

// The retry dialog after a failed attempt: counts down, tries again when
// the count has run out, and so on until an attempt succeeds (the dialog is
// then hidden and its timer stopped) or the user gives up (the program
// ends). Each countdown is spread at random, or follows the answer's
// Retry-After (see launcher/pipeline/retry_countdown.h). nextEvent gives the events
// of the thread that runs it.
void RunRetryDialog(const TAttemptResult& first, const TAttempt& attempt, const std::function<TEvent()>& nextEvent);
