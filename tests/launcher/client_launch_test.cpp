/*
 * Checks the client start in two parts: the text of the command line, and what happens when it is
 * run. The parameterized cases only call BuildCommandLine on the globals the fixture fills, so
 * they start no process. The two start tests call StartClient and compare the log, one with a
 * recording program in place of java and one with no runtime. The first also follows the started
 * process past the launcher's end.
 */
#include "launcher/install/client_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/program_exit.h"
#include "tests/launcher/client_launch_fixture.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SEPARATOR_LINE = "Info: " + ToLowBytes(SEPARATOR);
// Begins with a blank, as CLIENT does, because the pieces are joined directly behind the program
// path with no separator added.
const std::string FIXED_OPTIONS =
    " --add-opens java.base/java.lang=ALL-UNNAMED"
    " --add-opens javafx.graphics/com.sun.javafx.application=ALL-UNNAMED"
    " -cp " + EXPECTED_CLASS_PATH;
const std::string CLIENT = " com.ondaro.client.client.ClientApplication";

struct TCommandLineCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  const char* id;
  TParams params;
  Text port;
  std::string expected;
};

class TCommandLineTest : public TClientLaunchTest, public ::testing::WithParamInterface<TCommandLineCase> {};

TEST_P(TCommandLineTest, AppendsThePiecesInOrderUnquoted) {
  config.params = GetParam().params;
  // Replaces the 8080 that SetUp has stored, which lets a case try an empty port.
  serverPort = GetParam().port;
  EXPECT_EQ(ToLowBytes(BuildCommandLine()), GetParam().expected);
}

// Params follow the server options and precede the client class, sorted by character code whatever
// order they are given in: b, B, a.x, a comes out as B, a, a.x, b, since capitals sort before
// small letters and a prefix before the longer key. An empty port or value keeps its option, as in
// -Dempty=, and a blank inside a value gets no quotes.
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
  InstallRecordingJava(folder->Path() / "jre/runtime-1" / EXPECTED_JAVA_PROGRAM);
  // The two blanks in the value tell splitting from copying: the started program gets
  // -Duser.name=John and Smith as separate words with no empty word between them, while the
  // command line text and the log keep both blanks.
  config.params = {{u"user.name", u"John  Smith"}, {u"B", u"1"}};
  const std::string commandLine = ToLowBytes(BuildCommandLine());

  StartClient();

  const std::unique_ptr<TRecordedStart> record = WaitForRecordedStart(folder->Path());
  // Fatal, because the record is null when no start was recorded in time and the lines below
  // dereference it.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->commandLine, ExpectedRecord(commandLine, {
                                                                 "jre/runtime-1/bin/java",
                                                                 "--add-opens",
                                                                 "java.base/java.lang=ALL-UNNAMED",
                                                                 "--add-opens",
                                                                 "javafx.graphics/com.sun.javafx.application=ALL-UNNAMED",
                                                                 "-cp",
                                                                 EXPECTED_CLASS_PATH,
                                                                 "-Dondaro.server.hostname=srv01",
                                                                 "-Dondaro.server.port=8080",
                                                                 "-Dondaro.webfactory=javafx",
                                                                 "-Dondaro.launcher.version=1.0.1.15",
                                                                 "-DB=1",
                                                                 "-Duser.name=John",
                                                                 "Smith",
                                                                 "com.ondaro.client.client.ClientApplication",
                                                             }));
  // Compares with literal text, so the log check below, which reuses commandLine, does not rest on
  // BuildCommandLine alone.
  EXPECT_EQ(commandLine, "jre/runtime-1/bin/java" + FIXED_OPTIONS +
                             " -Dondaro.server.hostname=srv01 -Dondaro.server.port=8080 -Dondaro.webfactory=javafx"
                             " -Dondaro.launcher.version=1.0.1.15 -DB=1 -Duser.name=John  Smith" +
                             CLIENT);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: ", SEPARATOR_LINE, "Info: STARTING APPLICATION",
                                                  SEPARATOR_LINE, "Info: " + commandLine,
                                                  "Info: JVM process has been started sucessfully"}));

  // Ending the launcher ends every process it did not detach; the client
  // must outlive it.
  EXPECT_PROGRAM_ENDS(EndProgram());
  // Written only after the check of the launcher's end, so that the answer in alive.txt must come
  // from a client that is still running.
  folder->WriteFile("go", "");
  EXPECT_TRUE(WaitForFile(folder->Path() / "alive.txt", 10s));
  // The detached client would otherwise be left to itself; the checks after the ASSERT are
  // non-fatal, so this is reached even when one of them fails.
  EndStartedProcess(record->pid);
}

TEST_F(TClientLaunchTest, MissingRuntimeIsOnlyLogged) {
  jrePath = u"jre/missing";

  StartClient();

  // The command is logged before the outcome is known, so only the last line differs in kind from
  // a successful start.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: ", SEPARATOR_LINE, "Info: STARTING APPLICATION",
                                                  SEPARATOR_LINE, "Info: " + ToLowBytes(BuildCommandLine()),
                                                  "Error: Failed to start JVM process"}));
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

}  // namespace
