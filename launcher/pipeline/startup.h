#pragma once
// The launcher's entry point and its start-up steps on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/toolkit.h"
#include "platform/text.h"

// The whole start-up and then the main event loop; never returns.
[[noreturn]] void RunLauncher(const std::vector<std::string>& arguments);

// The folder of a program path: up to its last "/" or "\", with every "\"
// turned into "/"; a root ("C:/", "/") keeps its "/". "" without any
// separator.
Text ProgramFolder(const Text& programPath);
// Makes the folder holding the program file the current directory. When that
// fails (or the program's path cannot be read), nothing else may happen in
// whatever folder is current: it ends the program after a message box naming
// the folder.
void ChangeToProgramFolder();
// The first thing a run does, before the GUI toolkit takes its time: notes
// the record of the lock file beside the program (see NoteRecordAtStart).
void NoteFolderRecordAtStart();
void ChangeToProgramFolder(const Text& programPath);
// Ends the program after the version box when the arguments (without the
// program path) are exactly "-v"; returns otherwise.
void ShowVersionInfo(const std::vector<std::string>& arguments);
// The volume to measure for a current directory: its first three characters
// when they are a drive such as "C:/", otherwise "/".
Text VolumePath(const Text& currentDir);
// Free space of the current directory's volume in whole MiB.
std::int64_t GetFreeSpaceMB();
// Ends the program after its message when the volume is too full.
void CheckFreeSpace();
// The same decision for a given free space: goes on above 699 MiB or when
// both "lib" and "jre" are folders here.
void CheckFreeSpace(std::int64_t freeSpaceMB);
void SetUpLogger();
// A picture that could not be loaded leaves the panel empty.
void OpenSplashWindow(const std::optional<TPicture>& picture);
[[noreturn]] void RunMainLoop();
