#pragma once
// The last-resort ending: what happens when an exception would otherwise leave
// a thread (and end the process with abort and a non-zero status).

#include <exception>
#include <functional>

#include "platform/text.h"

// The program's main thread, as both systems' entries run it: installs the
// terminate handler, then runs `program`; an exception that leaves it ends
// the program through EndOnUnexpectedError. The status when `program`
// returns: 0.
int RunWithLastResort(const std::function<void()>& program);

// Makes std::terminate end the program through EndOnUnexpectedError, so an
// exception that escapes where no handler catches it still ends with status 0.
void InstallTerminateHandler();

// For a catch (...) block: the exception that the tests' end-of-program hook
// throws passes on; any other ends the program through EndOnUnexpectedError.
[[noreturn]] void EndOnUnexpectedException();

// Logs the reason as an Error line (once the log exists), hides the splash
// window, tells the user in a message box (when there is a GUI) and takes the
// Quit steps. A fault inside this ending, or a second thread arriving here,
// ends the program at once.
[[noreturn]] void EndOnUnexpectedError(const Text& reason);

// A short text for the exception: what() of a standard exception.
Text ExceptionReason(const std::exception_ptr& exception);
