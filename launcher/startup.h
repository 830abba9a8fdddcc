#pragma once
// The launcher's entry point and its start-up steps on the main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

// The whole start-up and then the main event loop; never returns.
[[noreturn]] void RunLauncher(const std::vector<std::string>& arguments);

// Makes the folder holding the program file the current directory.
void ChangeToProgramFolder();
// Ends the program after the version box when the arguments (without the
// program path) are exactly "-v"; returns otherwise.
void ShowVersionInfo(const std::vector<std::string>& arguments);
std::int64_t GetFreeSpaceMB();
// Ends the program after its message when the volume is too full.
void CheckFreeSpace();
void SetUpLogger();
void OpenSplashWindow();
[[noreturn]] void RunMainLoop();
