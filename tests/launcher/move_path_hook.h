#pragma once
// Lets a test stop a run in the middle of moving the staged runtime into
// place, as a kill would: MovePath is wrapped at link time (--wrap with its
// mangled name, on both systems), and once the set number of moves has
// happened the next one throws TMoveInterrupted instead of moving.

#include <optional>

struct TMoveInterrupted {};

// Moves allowed before the interruption; none set means never interrupted.
extern std::optional<int> movesBeforeInterruption;
