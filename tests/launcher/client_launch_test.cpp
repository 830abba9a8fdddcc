#include "launcher/client_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/program_exit.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SEPARATOR_LINE = "Info: " + ToLowBytes(SEPARATOR);
const std::string FIXED_OPTIONS =
    " --add-opens java.base/java.lang=ALL-UNNAMED"
    " --add-opens javafx.graphics/com.sun.javafx.application=ALL-UNNAMED"
    " -cp .:lib/*";
const std::string CLIENT = " com.ondaro.client.client.ClientApplication";

// Stands in for the Java runtime: records its pid and argument words (its own
// path first), one a line, then waits for a "go" file (at most 5 s) and
// records that it is still alive.
const std::string RECORDING_JAVA = R"(#!/bin/sh
{ echo "$$"; for word in "$0" "$@"; do printf '%s\n' "$word"; done; } > record.tmp
mv record.tmp record.txt
i=0
while [ ! -e go ] && [ "$i" -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e go ] && echo alive > alive.txt
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The started process is this test's child: reap it, ending it after a
// bounded wait.
void Reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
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

struct TCommandLineCase {
  const char* id;
  TParams params;
  Text port;
  std::string expected;
};

class TCommandLineTest : public TClientLaunchTest, public ::testing::WithParamInterface<TCommandLineCase> {};

TEST_P(TCommandLineTest, AppendsThePiecesInOrderUnquoted) {
  config.params = GetParam().params;
  serverPort = GetParam().port;
  EXPECT_EQ(ToLowBytes(BuildCommandLine()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TCommandLineTest,
    ::testing::Values(
        TCommandLineCase{"NoParams", {}, u"8080",
                         "jre/runtime-1/bin/java" + FIXED_OPTIONS +
                             " -Dondaro.server.hostname=srv01 -Dondaro.server.port=8080 -Dondaro.webfactory=javafx"
                             " -Dondaro.launcher.version=1.0.1.15" +
                             CLIENT},
        TCommandLineCase{"ParamsInMapOrder",
                         {{u"b", u"4"}, {u"B", u"1"}, {u"a.x", u"3"}, {u"a", u"2"}},
                         u"8080",
                         "jre/runtime-1/bin/java" + FIXED_OPTIONS +
                             " -Dondaro.server.hostname=srv01 -Dondaro.server.port=8080 -Dondaro.webfactory=javafx"
                             " -Dondaro.launcher.version=1.0.1.15 -DB=1 -Da=2 -Da.x=3 -Db=4" +
                             CLIENT},
        TCommandLineCase{"EmptyPortAndValueWithBlank",
                         {{u"user.name", u"John Smith"}, {u"empty", u""}},
                         u"",
                         "jre/runtime-1/bin/java" + FIXED_OPTIONS +
                             " -Dondaro.server.hostname=srv01 -Dondaro.server.port= -Dondaro.webfactory=javafx"
                             " -Dondaro.launcher.version=1.0.1.15 -Dempty= -Duser.name=John Smith" +
                             CLIENT}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(TClientLaunchTest, StartsTheRuntimeDetachedWithTheCommandLineWords) {
  const fs::path java = folder->WriteFile("jre/runtime-1/bin/java", RECORDING_JAVA);
  fs::permissions(java, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  config.params = {{u"user.name", u"John  Smith"}, {u"B", u"1"}};
  const std::string commandLine = ToLowBytes(BuildCommandLine());

  StartClient();

  ASSERT_TRUE(WaitForFile(folder->Path() / "record.txt", 10s));
  std::vector<std::string> record = Lines(folder->ReadFile("record.txt"));
  ASSERT_FALSE(record.empty());
  const pid_t pid = std::stoi(record.front());
  record.erase(record.begin());
  EXPECT_EQ(record, (std::vector<std::string>{
                        "jre/runtime-1/bin/java",
                        "--add-opens",
                        "java.base/java.lang=ALL-UNNAMED",
                        "--add-opens",
                        "javafx.graphics/com.sun.javafx.application=ALL-UNNAMED",
                        "-cp",
                        ".:lib/*",
                        "-Dondaro.server.hostname=srv01",
                        "-Dondaro.server.port=8080",
                        "-Dondaro.webfactory=javafx",
                        "-Dondaro.launcher.version=1.0.1.15",
                        "-DB=1",
                        "-Duser.name=John",
                        "Smith",
                        "com.ondaro.client.client.ClientApplication",
                    }));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: ", SEPARATOR_LINE, "Info: STARTING APPLICATION",
                                                  SEPARATOR_LINE, "Info: " + commandLine,
                                                  "Info: JVM process has been started sucessfully"}));

  // Ending the launcher ends every process it did not detach; the client
  // must outlive it.
  EXPECT_PROGRAM_ENDS(EndProgram());
  folder->WriteFile("go", "");
  EXPECT_TRUE(WaitForFile(folder->Path() / "alive.txt", 10s));
  Reap(pid);
}

TEST_F(TClientLaunchTest, MissingRuntimeIsOnlyLogged) {
  jrePath = u"jre/missing";

  StartClient();

  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: ", SEPARATOR_LINE, "Info: STARTING APPLICATION",
                                                  SEPARATOR_LINE, "Info: " + ToLowBytes(BuildCommandLine()),
                                                  "Error: Failed to start JVM process"}));
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

}  // namespace
