#pragma once
// What the Windows file-system code and the Windows zip writer share.

#include <windows.h>

#include "platform/text.h"

// A symbolic link or junction: reparse points are never followed below a
// folder the program owns.
inline bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A new regular file for writing in place of whatever is at the path (a link
// is removed, never written through; a folder makes it fail), as OpenNewFile
// makes it; INVALID_HANDLE_VALUE on failure.
HANDLE CreateNewFileHandle(const Text& path);
