// How the client is created on Windows: the flags handed to CreateProcessW,
// and that it is put into its job before its thread first runs. Under Wine
// the test program has no console, so a client started without
// DETACHED_PROCESS would have none either: the started process cannot tell.
// The calls themselves are recorded instead, through the program's import
// slots for CreateProcessW, AssignProcessToJobObject and ResumeThread.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/install/client_launch.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "tests/launcher/client_launch_fixture.h"
#include "tests/launcher/platform_test_support.h"

// The import address table's slots through which every call goes.
extern "C" decltype(&CreateProcessW) __imp_CreateProcessW;
extern "C" decltype(&AssignProcessToJobObject) __imp_AssignProcessToJobObject;
extern "C" decltype(&ResumeThread) __imp_ResumeThread;

namespace {

namespace fs = std::filesystem;

struct TCreation {
  bool noProgramName;
  std::wstring commandLine;
  BOOL inheritHandles;
  DWORD flags;
};

std::vector<TCreation> creations;
// What happened to the created process and its first thread, in order.
std::vector<std::string> steps;
HANDLE createdProcess = nullptr;
HANDLE createdThread = nullptr;
decltype(&CreateProcessW) realCreateProcessW = nullptr;
decltype(&AssignProcessToJobObject) realAssignProcessToJobObject = nullptr;
decltype(&ResumeThread) realResumeThread = nullptr;

BOOL WINAPI RecordingCreateProcessW(LPCWSTR program, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                    LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION info) {
  creations.push_back({program == nullptr, commandLine ? commandLine : L"", inheritHandles, flags});
  const BOOL created = realCreateProcessW(program, commandLine, processAttributes, threadAttributes, inheritHandles,
                                          flags, environment, folder, startup, info);
  if (created) {
    createdProcess = info->hProcess;
    createdThread = info->hThread;
    steps.push_back("created");
  }
  return created;
}

BOOL WINAPI RecordingAssignProcessToJobObject(HANDLE job, HANDLE process) {
  const BOOL assigned = realAssignProcessToJobObject(job, process);
  if (process == createdProcess) steps.push_back(assigned ? "assigned to its job" : "refused by its job");
  return assigned;
}

DWORD WINAPI RecordingResumeThread(HANDLE thread) {
  if (thread == createdThread) steps.push_back("resumed");
  return realResumeThread(thread);
}

template <class F>
void SetImportSlot(F& slot, F function) {
  DWORD previous = 0;
  VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &previous);
  slot = function;
  VirtualProtect(&slot, sizeof slot, previous, &previous);
}

class TClientLaunchWin32Test : public TClientLaunchTest {
 protected:
  void SetUp() override {
    TClientLaunchTest::SetUp();
    creations.clear();
    steps.clear();
    realCreateProcessW = __imp_CreateProcessW;
    realAssignProcessToJobObject = __imp_AssignProcessToJobObject;
    realResumeThread = __imp_ResumeThread;
    SetImportSlot(__imp_CreateProcessW, RecordingCreateProcessW);
    SetImportSlot(__imp_AssignProcessToJobObject, RecordingAssignProcessToJobObject);
    SetImportSlot(__imp_ResumeThread, RecordingResumeThread);
  }
  void TearDown() override {
    SetImportSlot(__imp_CreateProcessW, realCreateProcessW);
    SetImportSlot(__imp_AssignProcessToJobObject, realAssignProcessToJobObject);
    SetImportSlot(__imp_ResumeThread, realResumeThread);
    TClientLaunchTest::TearDown();
  }
};

TEST_F(TClientLaunchWin32Test, ClientIsCreatedDetachedInItsOwnGroupWithTheWholeCommandLine) {
  InstallRecordingJava(folder->Path() / "jre/runtime-1/bin/java.exe");

  StartClient();

  ASSERT_EQ(creations.size(), 1u);
  const TCreation& creation = creations.front();
  EXPECT_TRUE(creation.noProgramName);  // the system takes the first word
  const Text commandLine = BuildCommandLine();
  EXPECT_EQ(creation.commandLine, std::wstring(commandLine.begin(), commandLine.end()));
  EXPECT_NE(creation.commandLine.find(L" -cp .;lib/* "), std::wstring::npos);
  // Suspended until it is in its job: nothing it starts can slip out.
  EXPECT_EQ(creation.flags, static_cast<DWORD>(DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED));
  EXPECT_EQ(steps, (std::vector<std::string>{"created", "assigned to its job", "resumed"}));
  EXPECT_FALSE(creation.inheritHandles);
  EXPECT_EQ(LogLines().back(), "Info: JVM process has been started sucessfully");

  // The stand-in waits for "go" once it has recorded its start; let it end
  // before its working folder goes.
  const std::unique_ptr<TRecordedStart> record = WaitForRecordedStart(folder->Path());
  ASSERT_TRUE(record);
  folder->WriteFile("go", "");
  EndStartedProcess(record->pid);
}

}  // namespace
