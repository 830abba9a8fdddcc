#pragma once
// What the launcher tests check or set up with the system's own calls, one
// file per system: platform_test_support_posix.cpp, _win32.cpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The test program's own file.
std::filesystem::path ThisProgramPath();

// Free bytes of the current directory's volume, as the system counts them
// for the free-space rule (all of them, not only the user's share).
std::int64_t FreeBytesOfCurrentVolume();

// Whether the system would start the file as a program: its execute bit on
// Linux; on Windows any regular file (there the name decides).
bool IsExecutable(const std::filesystem::path& path);

// The class path of the client's command line.
extern const std::string EXPECTED_CLASS_PATH;
// The runtime's java program below its folder, written out here rather than
// taken from the constant the launcher uses, so that a wrong constant fails.
extern const std::string EXPECTED_JAVA_PROGRAM;

// A stand-in for the Java runtime's program, put at `program`. Started in the
// working folder, it writes record.tmp there and renames it to record.txt
// once complete: its process id, then the command line as it received it,
// one line a word on Linux (where the launcher splits it), the line as given
// on Windows. Then it waits for a file "go" (at most 5 s) and writes
// alive.txt if it comes.
void InstallRecordingJava(const std::filesystem::path& program);

// What the recording java records for the command line `line`, whose words
// are `words`.
std::vector<std::string> ExpectedRecord(const std::string& line, const std::vector<std::string>& words);

// Holds a file open for reading as a running Java client holds its jars: on
// Windows without delete sharing, so that it can be neither removed nor
// replaced; on Linux as an ordinary descriptor.
class THeldFile {
 public:
  explicit THeldFile(const std::filesystem::path& path);
  ~THeldFile();
  THeldFile(const THeldFile&) = delete;
  THeldFile& operator=(const THeldFile&) = delete;
  bool IsOpen() const;
  // What the holder reads from the file's start.
  std::string Read();

 private:
  std::intptr_t _handle;
};

// The processor time the process has used so far, user and system, in seconds.
double ProcessCpuSeconds();

// Keeps a file from being deleted (and its folder with it) while the object
// lives: on Windows held open without delete sharing, as a running client
// holds its jars; on Linux marked immutable, which needs the right to (root).
// Kept() tells whether it took.
class TUndeletableFile {
 public:
  explicit TUndeletableFile(const std::filesystem::path& path);
  ~TUndeletableFile();
  TUndeletableFile(const TUndeletableFile&) = delete;
  TUndeletableFile& operator=(const TUndeletableFile&) = delete;
  bool Kept() const { return _kept; }

 private:
  std::filesystem::path _path;
  std::intptr_t _handle = -1;
  bool _kept = false;
};
// Makes a named pipe at the path; false where the system has none in its
// folders (Windows).
bool MakeNamedPipe(const std::filesystem::path& path);

// Makes the file immutable (no one may write, rename or remove it, root
// included) or lets it be changed again; false where that cannot be done
// (Windows, a file system without the flag, no privilege for it).
bool SetImmutable(const std::filesystem::path& path, bool immutable);

// Waits (bounded) for the started process to end, ending it after the wait.
void EndStartedProcess(std::int64_t pid);
