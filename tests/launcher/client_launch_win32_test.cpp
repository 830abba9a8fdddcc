// How the client is created on Windows: the flags handed to CreateProcessW.
// Under Wine the test program has no console, so a client started without
// DETACHED_PROCESS would have none either: the started process cannot tell.
// The call itself is recorded instead, through the program's import slot
// for CreateProcessW.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/client_launch.h"
#include "launcher/constants.h"
#include "launcher/globals.h"
#include "tests/launcher/client_launch_fixture.h"
#include "tests/launcher/platform_test_support.h"

// The import address table's slot through which every call goes.
extern "C" decltype(&CreateProcessW) __imp_CreateProcessW;

namespace {

namespace fs = std::filesystem;

struct TCreation {
  bool noProgramName;
  std::wstring commandLine;
  BOOL inheritHandles;
  DWORD flags;
};

std::vector<TCreation> creations;
decltype(&CreateProcessW) realCreateProcessW = nullptr;

BOOL WINAPI RecordingCreateProcessW(LPCWSTR program, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                    LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION info) {
  creations.push_back({program == nullptr, commandLine ? commandLine : L"", inheritHandles, flags});
  return realCreateProcessW(program, commandLine, processAttributes, threadAttributes, inheritHandles, flags,
                            environment, folder, startup, info);
}

void SetImportSlot(decltype(&CreateProcessW) function) {
  DWORD previous = 0;
  VirtualProtect(&__imp_CreateProcessW, sizeof __imp_CreateProcessW, PAGE_READWRITE, &previous);
  __imp_CreateProcessW = function;
  VirtualProtect(&__imp_CreateProcessW, sizeof __imp_CreateProcessW, previous, &previous);
}

class TClientLaunchWin32Test : public TClientLaunchTest {
 protected:
  void SetUp() override {
    TClientLaunchTest::SetUp();
    creations.clear();
    realCreateProcessW = __imp_CreateProcessW;
    SetImportSlot(RecordingCreateProcessW);
  }
  void TearDown() override {
    SetImportSlot(realCreateProcessW);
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
  EXPECT_EQ(creation.flags & (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  EXPECT_EQ(creation.flags & (CREATE_NEW_CONSOLE | CREATE_NO_WINDOW), 0u);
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
