#pragma once
// config.xml written by an installer: "--write-config HOST PORT" on the
// command line writes the file beside the program and ends it, without a
// window, so that a silent install can name the update server.

#include <string>
#include <vector>

// The exit status for the installer: 0 when config.xml was written from
// exactly the two values, 1 when the values are refused (not two, an empty
// or blank-holding or quote-holding host, a host with control characters, a
// port that is not a number from 1 to 65535) or the file could not be made.
// Written as the server dialog writes it.
int WriteInstallConfig(const std::vector<std::string>& values);

// Ends the program with WriteInstallConfig's status when the first argument
// is "--write-config"; returns otherwise.
void HandleInstallArguments(const std::vector<std::string>& arguments);
