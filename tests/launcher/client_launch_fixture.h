#pragma once
// The client start tests' fixture (a log and the globals a client start
// reads) and the record that the stand-in java program writes when it is
// started (InstallRecordingJava).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/globals.h"
#include "tests/launcher/launcher_test_support.h"

inline bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct TRecordedStart {
  std::int64_t pid = 0;
  std::vector<std::string> commandLine;
};

// What the recording java wrote; none when it did not start within 10 s.
inline std::unique_ptr<TRecordedStart> WaitForRecordedStart(const std::filesystem::path& folder) {
  if (!WaitForFile(folder / "record.txt", std::chrono::seconds(10))) return nullptr;
  std::ifstream in(folder / "record.txt", std::ios::binary);
  auto record = std::make_unique<TRecordedStart>();
  std::string line;
  if (!std::getline(in, line)) return nullptr;
  record->pid = std::stoll(line);
  while (std::getline(in, line)) record->commandLine.push_back(line);
  return record;
}

class TClientLaunchTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    AttachLog();
    jrePath = u"jre/runtime-1";
    serverHost = u"srv01";
    serverPort = u"8080";
  }
};
