#pragma once
// Brings lib/ into line with the version document's library list.

#include "platform/text.h"

void UpdateLibraries();

// Whether a server-sent name can be used as a file name inside lib/: not
// empty, "." or "..", without "/", "\" or NUL, and stored by the system
// exactly as given (IsStoredAsGiven).
bool IsPlainFileName(const Text& name);
