#pragma once
// The worker thread's pipeline and the shared ending.

// Version document, libraries, runtime, client start, then Quit. An
// exception from any step ends the program through the last-resort ending.
[[noreturn]] void UpdateThread();

// Frees versionDoc, closes the logger, ends the program.
[[noreturn]] void Quit();

