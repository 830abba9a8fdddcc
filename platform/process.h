#pragma once
// Process start from one command line, without a console, inheriting the
// environment and the working folder. Processes that are not detached are
// ended, with what they started, when the launcher ends (an end-of-program
// handler).
//
// Linux: the command line is split at blanks and tabs (no quoting, empty
// words dropped); the first word is run, relative to the current directory,
// without a shell, in a new session, with standard input, output and error
// on /dev/null and no other descriptor.
// Windows: CreateProcessW with DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
// CREATE_SUSPENDED, the system taking the program from the command line;
// each process is put in a job object that ends it unless it is detached,
// and only then runs, so that nothing it starts slips out of the job.

#include <optional>
#include <sys/types.h>

#include "platform/text.h"

struct TProcess {
  pid_t pid = 0;
};

std::optional<TProcess> StartProcess(const Text& commandLine);
void DetachProcess(const TProcess& process);
