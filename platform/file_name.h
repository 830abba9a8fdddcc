#pragma once
// File names as this system compares and stores them. Linux compares names
// exactly and stores any name without "/" and NUL as given. Windows (NTFS)
// compares them ignoring letter case, ordinally (its own upper-case table,
// no locale), and changes or redirects some names: a trailing "." or blank
// is dropped, a device name (CON, NUL, COM1.jar, ...) opens the device, ":"
// opens a stream or a drive's folder, and <>"|?* and control characters are
// refused or taken as wildcards.

#include <cstddef>
#include <string>
#include <string_view>

// Whether the two names name the same file in one folder.
bool SameFileName(std::u16string_view a, std::u16string_view b);
// A hash that agrees with SameFileName.
std::size_t HashFileName(std::u16string_view name);

// Whether a file made under this name gets exactly this name. For one path
// component: "." and "..", and "/", "\" and NUL in a name, are the callers'
// to refuse.
bool IsStoredAsGiven(std::u16string_view name);

// The path with "/" between its parts. Windows separates them with "\" too,
// which becomes "/"; on Linux "\" is a letter of a name and stays.
std::u16string WithSlashSeparators(std::u16string path);

// SameFileName and HashFileName for unordered containers.
struct TFileNameHash {
  std::size_t operator()(std::u16string_view name) const { return HashFileName(name); }
};
struct TFileNameEqual {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return SameFileName(a, b); }
};
