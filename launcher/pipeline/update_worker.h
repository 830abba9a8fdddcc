#pragma once
// The worker thread's pipeline.

// Version document, libraries, runtime, client start, then Quit. An
// exception from any step ends the program through the last-resort ending.
[[noreturn]] void UpdateThread();

