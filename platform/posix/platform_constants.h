#pragma once
// Values that differ between the Linux and the Windows build.

#include "platform/text.h"

// ":" separates Java class path entries on Linux.
inline const Text CLASS_PATH = u".:lib/*";
// The runtime's java program below its folder.
inline const Text JAVA_PROGRAM = u"bin/java";
