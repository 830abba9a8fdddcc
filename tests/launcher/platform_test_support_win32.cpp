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

// No FILE_SHARE_DELETE, as Java's zip reader opens a jar.
THeldFile::THeldFile(const fs::path& path)
    : _handle(reinterpret_cast<std::intptr_t>(CreateFileW(path.c_str(), GENERIC_READ,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

THeldFile::~THeldFile() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

double ProcessCpuSeconds() {
  FILETIME created{}, ended{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  const auto seconds = [](const FILETIME& time) {
    return static_cast<double>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

TUndeletableFile::TUndeletableFile(const fs::path& path)
    : _path(path),
      _handle(reinterpret_cast<std::intptr_t>(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))),
      _kept(reinterpret_cast<HANDLE>(_handle) != INVALID_HANDLE_VALUE) {}

TUndeletableFile::~TUndeletableFile() {
  if (_kept) CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

bool THeldFile::IsOpen() const { return reinterpret_cast<HANDLE>(_handle) != INVALID_HANDLE_VALUE; }

std::string THeldFile::Read() {
  std::string bytes(4096, '\0');
  DWORD read = 0;
  SetFilePointer(reinterpret_cast<HANDLE>(_handle), 0, nullptr, FILE_BEGIN);
  if (!ReadFile(reinterpret_cast<HANDLE>(_handle), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr))
    read = 0;
  bytes.resize(read);
  return bytes;
}

bool MakeNamedPipe(const std::filesystem::path&) { return false; }

bool SetImmutable(const std::filesystem::path&, bool) { return false; }
