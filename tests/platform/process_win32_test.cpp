#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <optional>

#include "platform/filesystem.h"
#include "platform/program_exit.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT_LIMIT = 20s;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Line `index` (from 0) of a probe's record.
std::string Line(const std::string& record, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = record.find('\n', start) + 1;
  return record.substr(start, record.find('\n', start) - start);
}

// The whole record once its three lines are complete, or "" after the limit.
std::string WaitForRecord(const fs::path& path) {
  for (auto end = std::chrono::steady_clock::now() + WAIT_LIMIT; std::chrono::steady_clock::now() < end;) {
    const std::string text = ReadAll(path);
    if (std::count(text.begin(), text.end(), '\n') >= 3) return text;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// The probe program is copied into the test's folder, so the command line
// can name it relative to the working folder, as the launcher names java.
class ProcessWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is built next to the test program.
    fs::copy_file(fs::path(GetProgramPath()).parent_path() / "process_probe.exe", folder.Path() / "probe.exe");
    guard.emplace(folder.Path());
  }
  void TearDown() override {
    guard.reset();
    for (HANDLE process : started) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
  }
  HANDLE Track(const TProcess& process) {
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process.pid));
    if (handle) started.push_back(handle);
    return handle;
  }
  // Runs the end-of-program handlers as an ending would, without ending.
  static void RunEndOfProgramHandlers() {
    SetEndProgramHookForTests([] { throw std::runtime_error("ended"); });
    EXPECT_THROW(EndProgram(), std::runtime_error);
    SetEndProgramHookForTests(nullptr);
  }

  TTempFolder folder;
  std::optional<TCurrentDirGuard> guard;
  std::vector<HANDLE> started;
};

}  // namespace

TEST_F(ProcessWin32Test, RunsTheCommandLineAsGivenInTheWorkingFolder) {
  // Forward slashes and no extension, as in "jre/runtime/bin/java ...".
  fs::create_directories(folder.Path() / "bin");
  fs::copy_file(folder.Path() / "probe.exe", folder.Path() / "bin" / "probe.exe");
  const Text commandLine = u"bin/probe record record.txt";
  const std::optional<TProcess> process = StartProcess(commandLine);
  ASSERT_TRUE(process);
  Track(*process);
  DetachProcess(*process);
  const std::string record = WaitForRecord(folder.Path() / "record.txt");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(Line(record, 0), "bin/probe record record.txt");
  EXPECT_TRUE(fs::equivalent(fs::u8path(Line(record, 1)), folder.Path())) << Line(record, 1);
}

TEST_F(ProcessWin32Test, AMissingProgramGivesNoProcess) {
  EXPECT_FALSE(StartProcess(u"no-such-folder/java -version"));
  EXPECT_FALSE(StartProcess(u""));
}

TEST_F(ProcessWin32Test, ProcessesNotDetachedEndWithTheirChildrenAtTheEnd) {
  const std::optional<TProcess> process = StartProcess(u"probe spawn child.txt");
  ASSERT_TRUE(process);
  HANDLE handle = Track(*process);
  ASSERT_NE(handle, nullptr);
  // The grandchild has started once it has written its record.
  const std::string record = WaitForRecord(folder.Path() / "child.txt");
  ASSERT_FALSE(record.empty());
  HANDLE grandchild = Track(TProcess{static_cast<pid_t>(std::stoul(Line(record, 2)))});
  ASSERT_NE(grandchild, nullptr);
  RunEndOfProgramHandlers();
  EXPECT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0);
}

// A launcher that dies (ended by TerminateProcess, so no end-of-program
// handler runs) takes what it started with it: its job ends them once its
// last handle, the dead launcher's, closes.
TEST_F(ProcessWin32Test, ProcessesOfALauncherThatDiesEndWithIt) {
  fs::copy_file(fs::path(GetProgramPath()).parent_path() / "process_starter.exe", folder.Path() / "starter.exe");
  std::wstring line = L"starter.exe \"probe sleep child.txt\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  started.push_back(info.hProcess);
  const std::string record = WaitForRecord(folder.Path() / "child.txt");
  ASSERT_FALSE(record.empty());
  HANDLE child = Track(TProcess{static_cast<pid_t>(std::stoul(Line(record, 2)))});
  ASSERT_NE(child, nullptr);

  ASSERT_TRUE(TerminateProcess(info.hProcess, 1));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(child, 5000), WAIT_OBJECT_0);
}

TEST_F(ProcessWin32Test, DetachedProcessesOutliveTheEnd) {
  const std::optional<TProcess> process = StartProcess(u"probe sleep sleeper.txt");
  ASSERT_TRUE(process);
  HANDLE handle = Track(*process);
  ASSERT_NE(handle, nullptr);
  DetachProcess(*process);
  ASSERT_FALSE(WaitForRecord(folder.Path() / "sleeper.txt").empty());
  RunEndOfProgramHandlers();
  EXPECT_EQ(WaitForSingleObject(handle, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
}
