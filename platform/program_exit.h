#pragma once
// Ending the program: from either thread, at once, with exit status 0.
// Registered end-of-program handlers run first (in reverse order of
// registration); then standard streams are flushed and the process ends
// without static teardown, so nothing races the other thread on the way out.

#include <exception>
#include <functional>

void AddEndOfProgramHandler(std::function<void()> handler);

[[noreturn]] void EndProgram();
// The same with another exit status, for a caller that is not a user (an
// installer) and must learn of a failure.
[[noreturn]] void EndProgram(int status);

// Tests replace the final process exit with a hook that must not return
// (it throws), so endings can be observed in-process. The handlers still run.
void SetEndProgramHookForTests(std::function<void()> hook);
// Whether the exception is the one that the test hook threw to end the
// program (false without a hook): last-resort handlers let it pass.
bool IsProgramEnding(const std::exception_ptr& exception);
