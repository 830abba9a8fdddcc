#pragma once
// The Java client's command line and its detached start.

#include "platform/text.h"

// The pieces in their fixed order; nothing quoted, so a blank inside a value
// splits it into separate words.
Text BuildCommandLine();
// Logs the command line, starts the client and detaches it; a failed start is
// only logged.
void StartClient();

// The log's section banner: an empty line, the separator, the title, the
// separator. Shared by the worker's steps.
void LogBanner(const Text& title);
