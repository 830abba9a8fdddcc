#include "launcher/pipeline/last_resort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "launcher/pipeline/update_worker.h"
#include "platform/program_exit.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

const Text NO_SERVER_BOX =
    u"Failed to connect to ondaro server. Please try again after a few minutes or contact IT department.";

Text UnexpectedErrorBox(const Text& reason) {
  return u"Failed to start ondaro client due to an unexpected error (" + reason + u"). Please contact IT department.";
}

class LastResortTest : public TLauncherTest {
 protected:
  // The worker's first request goes to a port where nobody listens, so its
  // first step ends with a message box: the place where the tests make a
  // step throw.
  void UseUnreachableServer() {
    InitRequests();
    serverHost = u"127.0.0.1";
    serverPort = ToText(UnusedPort());
  }
};

std::string StatisticsLine(int errors, int infos) {
  return "Info: [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:" + std::to_string(errors) +
         "  Warning:0  Notice:0  Info:" + std::to_string(infos) + "  Debug:0";
}

// Whatever a worker step throws, the worker logs it, tells the user, and
// takes the Quit steps; nothing leaves the thread.
TEST_F(LastResortTest, AnExceptionFromAWorkerStepEndsThroughTheQuitSteps) {
  struct TCase {
    const char* name;
    std::function<void()> fault;
    Text reason;
  };
  const std::vector<TCase> cases = {
      {"out of memory", [] { throw std::bad_alloc(); }, u"std::bad_alloc"},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, u"disk on fire"},
      {"anything else", [] { throw 42; }, u"unknown exception"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedBackend backend;
    SetGuiBackend(&backend);
    TLogger::GetInstance().Close();
    std::filesystem::remove(folder->Path() / "bootstrap.log");
    AttachLog(6);
    UseUnreachableServer();
    splashWindow = backend.CreateWindow(u"Ondaro", 0, 0, 595, 366, WINDOW_CENTERED);
    bool faulted = false;
    backend.SetMessageBoxHook([&](const Text&) {
      if (!std::exchange(faulted, true)) c.fault();
    });

    EXPECT_PROGRAM_ENDS(UpdateThread());
    EXPECT_EQ(backend.MessageBoxes(), (std::vector<Text>{NO_SERVER_BOX, UnexpectedErrorBox(c.reason)}));
    EXPECT_FALSE(backend.Gadget(splashWindow).visible);
    const TLines lines = LogLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "Error: Unexpected error: " + ToUtf8(c.reason));
    EXPECT_EQ(lines.back(), StatisticsLine(2, 2));
    EXPECT_TRUE(TLogger::GetInstance().GetLogWriters().empty());
  }
}

// A box that cannot be shown (the GUI itself fails) does not keep the ending
// from its end.
TEST_F(LastResortTest, AFaultInsideTheEndingStillEndsTheProgram) {
  AttachLog(6);
  UseUnreachableServer();
  gui.SetMessageBoxHook([](const Text&) { throw std::bad_alloc(); });
  EXPECT_PROGRAM_ENDS(UpdateThread());
  EXPECT_EQ(gui.MessageBoxes().size(), 2u);
  const TLines lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Error: Unexpected error: std::bad_alloc");
  EXPECT_EQ(lines.back(), StatisticsLine(2, 2));
}

TEST_F(LastResortTest, BeforeTheLogExistsOnlyTheBoxIsShown) {
  logger = nullptr;
  try {
    throw std::length_error("vector");
  } catch (...) {
    EXPECT_PROGRAM_ENDS(EndOnUnexpectedException());
  }
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{UnexpectedErrorBox(u"vector")});
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "bootstrap.log"));
}

TEST_F(LastResortTest, WithoutAGuiTheReasonGoesToStandardError) {
  SetGuiBackend(nullptr);
  logger = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_PROGRAM_ENDS(EndOnUnexpectedError(u"no display yet"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ondaro-launcher: Unexpected error: no display yet\n");
}

// The test hook's own ending passes through the worker's handler untouched.
TEST_F(LastResortTest, TheProgramsOwnEndingIsNoUnexpectedError) {
  AttachLog(6);
  UseUnreachableServer();
  EXPECT_PROGRAM_ENDS(UpdateThread());
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{NO_SERVER_BOX});
  EXPECT_EQ(LogLines().back(), StatisticsLine(1, 2));
}

void NotTheLastResort() { std::abort(); }

// What both systems' mains run: the handler is in place once the program
// runs, and what the program throws ends through the last resort.
TEST_F(LastResortTest, TheProgramsEntryInstallsTheHandlerAndCatchesWhatTheProgramThrows) {
  AttachLog(6);
  const std::terminate_handler before = std::set_terminate(NotTheLastResort);
  std::terminate_handler during = nullptr;
  EXPECT_EQ(RunWithLastResort([&] { during = std::get_terminate(); }), 0);
  EXPECT_NE(during, NotTheLastResort);
  EXPECT_NE(during, nullptr);

  EXPECT_PROGRAM_ENDS(RunWithLastResort([] { throw std::runtime_error("start-up failed"); }));
  std::set_terminate(before);
  EXPECT_EQ(gui.MessageBoxes(), std::vector<Text>{UnexpectedErrorBox(u"start-up failed")});
  const TLines lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error: Unexpected error: start-up failed");
  EXPECT_EQ(lines[1], StatisticsLine(1, 0));
}

// An exception that nothing catches (here one that leaves a thread's body)
// reaches std::terminate: the process still ends with status 0, after the
// Error line and the box. The ending process reports its boxes and log on
// standard error: on Windows it is a new run of the test program, in a
// folder of its own.
TEST_F(LastResortTest, TerminateEndsWithStatusZero) {
  AttachLog(6);
  std::string statistics = StatisticsLine(1, 0);
  std::replace_if(statistics.begin(), statistics.end(), [](char c) { return c == '[' || c == ']'; }, '.');
  EXPECT_EXIT(
      {
        SetEndProgramHookForTests(nullptr);
        AddEndOfProgramHandler([this] {
          for (const Text& box : gui.MessageBoxes()) std::fprintf(stderr, "box: %s\n", ToUtf8(box).c_str());
          std::string log = "log:";
          for (const std::string& line : LogLines()) log += " ; " + line;
          std::fprintf(stderr, "%s\n", log.c_str());
        });
        InstallTerminateHandler();
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
      },
      testing::ExitedWithCode(0),
      "box: Failed to start ondaro client due to an unexpected error \\(escaped the thread\\)\\. Please contact IT "
      "department\\.\nlog: ; Error: Unexpected error: escaped the thread ; " +
          statistics + "\n");
}

}  // namespace
