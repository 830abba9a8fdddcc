#include <windows.h>

#include <chrono>
#include <thread>

#include "tests/launcher/platform_test_support.h"

namespace fs = std::filesystem;

const std::string EXPECTED_CLASS_PATH = ".;lib/*";
const std::string EXPECTED_JAVA_PROGRAM = "bin/java.exe";

fs::path ThisProgramPath() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);
}

std::int64_t FreeBytesOfCurrentVolume() {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(nullptr, &available, &total, &free)) return -1;
  return static_cast<std::int64_t>(free.QuadPart);
}

bool IsExecutable(const fs::path& path) { return fs::is_regular_file(path); }

// The stand-in is java_probe.exe, built next to the test program.
void InstallRecordingJava(const fs::path& program) {
  fs::create_directories(program.parent_path());
  fs::copy_file(ThisProgramPath().parent_path() / "java_probe.exe", program, fs::copy_options::overwrite_existing);
}

std::vector<std::string> ExpectedRecord(const std::string& line, const std::vector<std::string>&) { return {line}; }

void EndStartedProcess(std::int64_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return;  // already gone
  if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) {
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
  }
  CloseHandle(process);
}
