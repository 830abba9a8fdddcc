#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/launcher/platform_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string EXPECTED_CLASS_PATH = ".:lib/*";
const std::string EXPECTED_JAVA_PROGRAM = "bin/java";

fs::path ThisProgramPath() { return fs::read_symlink("/proc/self/exe"); }

std::int64_t FreeBytesOfCurrentVolume() {
  struct statvfs volume {};
  if (statvfs(".", &volume) != 0) return -1;
  return static_cast<std::int64_t>(volume.f_bfree) * static_cast<std::int64_t>(volume.f_frsize);
}

bool IsExecutable(const fs::path& path) { return access(path.c_str(), X_OK) == 0; }

void InstallRecordingJava(const fs::path& program) {
  fs::create_directories(program.parent_path());
  std::ofstream(program, std::ios::binary) << R"(#!/bin/sh
{ echo "$$"; for word in "$0" "$@"; do printf '%s\n' "$word"; done; } > record.tmp
mv record.tmp record.txt
i=0
while [ ! -e go ] && [ "$i" -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e go ] && echo alive > alive.txt
)";
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> ExpectedRecord(const std::string&, const std::vector<std::string>& words) { return words; }

// The started process is this test's child: reap it.
void EndStartedProcess(std::int64_t pid) {
  const auto child = static_cast<pid_t>(pid);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

THeldFile::THeldFile(const fs::path& path) : _handle(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

THeldFile::~THeldFile() {
  if (IsOpen()) close(static_cast<int>(_handle));
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TUndeletableFile::TUndeletableFile(const fs::path& path) : _path(path), _kept(SetImmutable(path, true)) {}

TUndeletableFile::~TUndeletableFile() {
  if (_kept) SetImmutable(_path, false);
}

bool THeldFile::IsOpen() const { return _handle >= 0; }

std::string THeldFile::Read() {
  std::string bytes(4096, '\0');
  const ssize_t got = pread(static_cast<int>(_handle), bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

bool MakeNamedPipe(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0666) == 0; }

bool SetImmutable(const std::filesystem::path& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}
