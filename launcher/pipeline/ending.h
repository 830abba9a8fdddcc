#pragma once
// The one ending every step of the launcher shares once its work is over or
// cannot go on: it sits below every part, so any of them can end the run
// without knowing about the worker or the last resort.

// Frees versionDoc, closes the logger, ends the program.
[[noreturn]] void Quit();
