#pragma once
// File-system operations the launcher needs. Paths are texts, handed to the
// system through ToPathBytes and read back through FromPathBytes, so names
// that are not valid UTF-8 keep their bytes; relative paths resolve against
// the current directory.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

// The program's own file (/proc/self/exe on Linux, GetModuleFileNameW on
// Windows).
Text GetProgramPath();

Text GetCurrentDir();
bool SetCurrentDir(const Text& path);

// Size in bytes of what is at the path (a link is followed), -1 when nothing is there.
std::int64_t GetFileSize(const Text& path);
// Whether anything is at the path, a dangling link included.
bool PathExists(const Text& path);
bool FolderExists(const Text& path);
// A regular file is at the path (a link is followed).
bool FileExists(const Text& path);

// What is at the path itself: a link is a link, whatever it points to.
enum class TPathType { NONE, FILE, FOLDER, LINK, OTHER };
TPathType GetPathType(const Text& path);

// One level; an existing folder counts as success.
bool CreateFolder(const Text& path);
// With every missing parent.
bool CreateFolders(const Text& path);
// One level, for a folder the program owns: whatever else is at the path (a
// file, a link, whatever it leads to) is deleted first, as DeleteFileForced
// deletes it, so nothing is ever done through a link there.
bool CreateOwnFolder(const Text& path);

// Makes a regular file writable first so read-only files go too; a link is
// removed as a link and its target's permissions are never touched. Returns
// whether nothing is left at the path.
bool DeleteFileForced(const Text& path);

// Whether the file at the path is held open by a program that does not let
// it be removed: on Windows, opened without delete sharing (as a running
// Java program holds its jars). Never on Linux, where an open file can go.
bool IsFileInUse(const Text& path);

// Removes what is at the path with everything below it; links are removed as
// links, never followed. Returns whether nothing is left at the path.
bool DeleteTree(const Text& path);

// Renames within one volume. A file or link at the destination is replaced
// (a link itself, never its target); a folder only when empty.
bool MovePath(const Text& from, const Text& to);

// Names in the folder without "." and "..", in the order the system gives
// them; empty when the folder cannot be listed.
std::vector<Text> ListFolder(const Text& path);

// A binary stream for reading a regular file (a link to one is followed);
// nullptr on failure and for anything else at the path. A named pipe, a
// folder or a device is never opened in a way that waits or reads without end.
std::FILE* OpenForReading(const Text& path);
// The whole regular file, as OpenForReading opens it, when it holds at most
// maxBytes; nothing when it is larger, unreadable or no regular file.
std::optional<std::string> ReadFileUpTo(const Text& path, std::size_t maxBytes);
// Binary streams of the program's own files; nullptr on failure. A link,
// or a second name of a file elsewhere, at the path is replaced by a new file
// (empty, when appending), never written through.
std::FILE* OpenForWriting(const Text& path);    // created or truncated
std::FILE* OpenForAppending(const Text& path);  // an existing file, read/write, positioned at the end
// A new regular file in place of whatever is at the path (a link or a hard
// link is removed, never written through; a folder makes it fail). The file
// is created exclusively, so nothing that appears at the path meanwhile is
// followed.
std::FILE* OpenNewFile(const Text& path);
