#pragma once
// Helpers for the tools' tests: the real programs as child processes, real
// zip archives, and plain HTTP requests to 127.0.0.1.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A program running as a child, its standard output on a pipe (standard error
// stays the test's). Stopped by its own process id when the object goes.
class TToolProcess {
 public:
  TToolProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~TToolProcess();
  TToolProcess(const TToolProcess&) = delete;
  TToolProcess& operator=(const TToolProcess&) = delete;

  // The next line without its line end; nothing at the end of the output or
  // when the time is up.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything up to the end of the output, or what came within the time.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Sends the signal and waits for the end; see Wait.
  int Stop(int signal, std::chrono::milliseconds timeout);
  // The exit status, 128 + the signal when a signal ended it, or -1 when it
  // had to be killed because it did not end in time.
  int Wait(std::chrono::milliseconds timeout);

 private:
  bool FillBuffer(std::chrono::steady_clock::time_point deadline);

  pid_t _pid = -1;
  int _output = -1;
  std::string _buffer;
  std::optional<int> _status;
};

struct TToolRun {
  int status = -1;
  std::string output;
};
// Runs the program to its end (bounded) and collects its standard output.
TToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments);

struct TZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0;  // Unix mode with the file type bits (0100755); 0: none stored
};
void WriteZip(const std::filesystem::path& path, const std::vector<TZipEntry>& entries);

struct THttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};
// One request with the target sent as it stands (no normalisation of ".."),
// with the given header lines ("Range: bytes=0-1") added.
THttpAnswer HttpRequest(int port, const std::string& target, const char* method = "GET",
                        const std::vector<std::string>& requestHeaders = {});

std::vector<std::string> SplitLines(const std::string& text);
