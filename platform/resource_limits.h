#pragma once
// The process's limit on open files (ulimit -n), which GTK needs room
// within: it ends the process (SIGABRT) when it cannot open a box's icon,
// with no chance for the launcher to say why. Linux only: Windows has no
// such limit.

#include <cstdint>

// Raises the soft limit on open files to `wanted`, as far as the hard limit
// allows (never lowers it); returns the limit in force afterwards.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);
