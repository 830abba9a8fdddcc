#pragma once
// What an installer asks of the program, without a window: "--write-config
// HOST PORT [--syslog=SYSLOG]" writes config.xml beside it, so that a silent install can name
// the update server; "--remove-launcher-files" deletes what the program made
// beside itself (lib/ and jre/, trees of any depth that the installer cannot
// list, config.xml and bootstrap.log), so that an uninstall leaves nothing
// behind. Each ends the program with a status for the installer: 0 done, 1
// refused or failed.

#include <string>
#include <vector>

// The exit status for the installer: 0 when config.xml was written from
// exactly the two values, or those and "--syslog=" with the log server (empty:
// none given), 1 when the values are refused (not so; a host that is empty,
// starts with "-" or holds other than letters, digits and "-._:[]"; a port
// that is not a number from 1 to 65535; a log server that ParseLogServer
// refuses) or the file could not be made. Written as the server dialog
// writes it, with the log server given.
int WriteInstallConfig(const std::vector<std::string>& values);

// Deletes lib/ and jre/ of the current folder with all they hold, and
// config.xml and bootstrap.log: 0 when none is left, 1 otherwise. Only these
// names: the call may be made in any folder.
int RemoveLauncherFiles();

// Ends the program with the call's status when the first argument is one of
// the two (with other values than those above: 1, touching nothing);
// returns otherwise.
void HandleInstallerCalls(const std::vector<std::string>& arguments);
