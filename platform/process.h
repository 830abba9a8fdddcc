#pragma once
// Process start. The command line is split at blanks and tabs (no quoting,
// empty words dropped); the first word is run, relative to the current
// directory, without a shell, in a new session, with standard input, output
// and error on /dev/null, inheriting environment and working folder and no
// other descriptor. Processes that are not detached are ended when the
// launcher ends (an end-of-program handler).

#include <optional>
#include <sys/types.h>

#include "platform/text.h"

struct TProcess {
  pid_t pid = 0;
};

std::optional<TProcess> StartProcess(const Text& commandLine);
void DetachProcess(const TProcess& process);
