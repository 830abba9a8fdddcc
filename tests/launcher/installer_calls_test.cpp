#include "launcher/pipeline/installer_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/pipeline/config.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/platform_test_support.h"

namespace {

using InstallerCallsTest = TLauncherTest;

std::string WrittenFile(const std::string& host, const std::string& port) {
  return "<ondaro-config>\r\n"
         "  <hostname>" + host + "</hostname>\r\n"
         "  <port>" + port + "</port>\r\n"
         "  <logger>info</logger>\r\n"
         "  <params>\r\n"
         "  </params>\r\n"
         "</ondaro-config>\r\n";
}

TEST_F(InstallerCallsTest, TwoAcceptableValuesAreWrittenAsTheServerDialogWritesThem) {
  struct TCase {
    std::vector<std::string> values;
    std::string host;
    std::string port;
  };
  const TCase cases[] = {
      {{"srv01", "8080"}, "srv01", "8080"},
      {{"update.example.com", "1"}, "update.example.com", "1"},
      {{"10.0.0.7", "65535"}, "10.0.0.7", "65535"},
      {{"[::1]", "00443"}, "[::1]", "00443"},
      {{"my_host-2", "80"}, "my_host-2", "80"},
      // An international name, with the config writer's own escaping.
      {{"caf\xc3\xa9.example", "80"}, "caf&#233;.example", "80"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.values[0]);
    ASSERT_EQ(WriteInstallConfig(c.values), 0);
    EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile(c.host, c.port));
    ASSERT_TRUE(LoadConfig().has_value());
  }
  EXPECT_TRUE(gui.Windows().empty());
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A value the installer split or quoted other than meant, or one no server
// has, fails the install instead of leaving a file that names no server.
TEST_F(InstallerCallsTest, RefusedValuesWriteNothingAndFail) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"srv01"},
      // A host or port split in two, with the installer's log server value.
      {"srv", "01", "8080", "--syslog="},
      {"srv01", "80", "80", "--syslog="},
      {"srv01", "8080", "--syslog=logs", "01"},
      {"srv01", "8080", "logs"},
      {"srv01", "8080", "extra"},
      {"srv01", "8080", ""},
      {"srv01", "8080", "--syslog=tcp://"},
      {"srv01", "8080", "--syslog=logs 01"},
      {"srv01", "8080", "--syslog=logs:0"},
      {"srv01", "8080", "--syslog=logs:65536"},
      {"srv01", "8080", "--syslog=logs:"},
      {"srv01", "8080", "--syslog=-logs"},
      {"srv01", "8080", "--syslog=tls://logs:6514"},
      {"srv01", "8080", "--syslog=logs\n"},
      {"", "8080"},
      {"srv 01", "8080"},
      {"srv01\t", "8080"},
      {"\"srv01\"", "8080"},
      {"srv01\n", "8080"},
      {std::string("srv\x7f", 4), "8080"},
      {"srv01\\", "8080"},
      {"srv01/x", "8080"},
      {"a&b<c>", "8080"},
      {"srv01'", "8080"},
      {"--write-config", "8080"},
      {"srv01", ""},
      {"srv01", "0"},
      {"srv01", "65536"},
      {"srv01", "999999"},
      {"srv01", "80a"},
      {"srv01", "-80"},
      {"srv01", " 80"},
  };
  for (const auto& values : cases) {
    SCOPED_TRACE(::testing::PrintToString(values));
    EXPECT_EQ(WriteInstallConfig(values), 1);
    EXPECT_FALSE(std::filesystem::exists(folder->Path() / "config.xml"));
  }
}

// The installer's SYSLOG property: kept as given, and over an existing
// config.xml it replaces the log server there; left out, that one stays.
TEST_F(InstallerCallsTest, ALogServerIsWrittenAsTheSyslogElement) {
  const std::string withSyslog = "<ondaro-config>\r\n"
                                 "  <hostname>srv01</hostname>\r\n"
                                 "  <port>8080</port>\r\n"
                                 "  <logger>info</logger>\r\n"
                                 "  <params>\r\n"
                                 "  </params>\r\n"
                                 "  <syslog>tcp://logs.example:6514</syslog>\r\n"
                                 "</ondaro-config>\r\n";
  ASSERT_EQ(WriteInstallConfig({"srv01", "8080", "--syslog=tcp://logs.example:6514"}), 0);
  EXPECT_EQ(folder->ReadFile("config.xml"), withSyslog);
  ASSERT_EQ(WriteInstallConfig({"srv01", "8080"}), 0);
  EXPECT_EQ(folder->ReadFile("config.xml"), withSyslog);
  EXPECT_EQ(LoadConfig()->syslog, u"tcp://logs.example:6514");
  ASSERT_EQ(WriteInstallConfig({"srv01", "8080", "--syslog=10.0.0.9"}), 0);
  EXPECT_EQ(LoadConfig()->syslog, u"10.0.0.9");
  // An empty property is no log server: the one there stays.
  ASSERT_EQ(WriteInstallConfig({"srv01", "8080", "--syslog="}), 0);
  EXPECT_EQ(LoadConfig()->syslog, u"10.0.0.9");
}

TEST_F(InstallerCallsTest, AFileThatCannotBeMadeFails) {
  std::filesystem::create_directory(folder->Path() / "config.xml");
  EXPECT_EQ(WriteInstallConfig({"srv01", "8080"}), 1);
}

// What the program made goes, at any depth and read-only too; what it did not
// make stays.
TEST_F(InstallerCallsTest, RemoveLauncherFilesDeletesWhatTheLauncherMadeAndNothingElse) {
  folder->WriteFile("lib/ondaro-client.jar", "classes");
  folder->WriteFile("jre/runtime-1/bin/java.exe", "java");
  folder->WriteFile("jre/runtime-1/lib/modules/deep/file", "x");
  folder->WriteFile("jre/.unpacking/runtime-1/release", "half");
  std::filesystem::permissions(folder->Path() / "lib/ondaro-client.jar", std::filesystem::perms::owner_read);
  folder->WriteFile("config.xml", "<ondaro-config/>");
  folder->WriteFile("bootstrap.log", "log");
  // The folder lock, the record of checked jars and the accepted release,
  // with what a killed run can leave of their replacements.
  for (const char* name : {"bootstrap.lock", "lib.verified", "lib.verified.new", "accepted-release",
                           "accepted-release.new"})
    folder->WriteFile(name, "state");
  folder->WriteFile("library-notes.txt", "not ours");
  folder->WriteFile("client-data/settings", "not ours either");
  EXPECT_EQ(RemoveLauncherFiles(), 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder->Path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"client-data", "library-notes.txt"}));
  // Nothing to delete is done as well.
  EXPECT_EQ(RemoveLauncherFiles(), 0);
}

// One name that cannot be deleted (a file held, or one the system keeps)
// fails the call, and every other name still goes.
TEST_F(InstallerCallsTest, RemoveLauncherFilesGoesOnPastWhatCannotBeDeleted) {
  // Each name, and the file in it that is kept.
  const std::vector<std::pair<std::string, std::string>> made = {
      {"lib", "lib/a.jar"},
      {"jre", "jre/runtime-1/bin/java.exe"},
      {"config.xml", "config.xml"},
      {"bootstrap.log", "bootstrap.log"},
      {"bootstrap.lock", "bootstrap.lock"},
      {"lib.verified", "lib.verified"},
      {"lib.verified.new", "lib.verified.new"},
      {"accepted-release", "accepted-release"},
      {"accepted-release.new", "accepted-release.new"},
  };
  for (const auto& [kept, keptFile] : made) {
    SCOPED_TRACE(kept);
    for (const auto& [name, file] : made) folder->WriteFile(file, "made by the launcher");
    folder->WriteFile("lib/b.jar", "another jar");
    {
      const TUndeletableFile undeletable(folder->Path() / keptFile);
      if (!undeletable.Kept()) GTEST_SKIP() << "no file can be kept from deletion here (Linux: needs root)";

      EXPECT_EQ(RemoveLauncherFiles(), 1);

      for (const auto& [name, file] : made)
        EXPECT_EQ(std::filesystem::exists(folder->Path() / name), name == kept) << name;
    }
    EXPECT_EQ(RemoveLauncherFiles(), 0);
  }
}

TEST_F(InstallerCallsTest, OnlyACallAsTheFirstArgumentEndsTheProgram) {
  folder->WriteFile("lib/a.jar", "a");
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-v"}, {"srv01", "--write-config", "srv01", "8080"},
                                             {"--write-config=srv01", "8080"}, {"x", "--remove-launcher-files"}}) {
    HandleInstallerCalls(arguments);
  }
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "config.xml"));
  // A call with values it does not take touches nothing.
  EXPECT_PROGRAM_ENDS(HandleInstallerCalls({"--write-config", "srv01"}));
  EXPECT_PROGRAM_ENDS(HandleInstallerCalls({"--remove-launcher-files", "lib"}));
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "config.xml"));
  EXPECT_TRUE(std::filesystem::exists(folder->Path() / "lib/a.jar"));

  EXPECT_PROGRAM_ENDS(HandleInstallerCalls({"--write-config", "srv01", "8080"}));
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));
  EXPECT_PROGRAM_ENDS(HandleInstallerCalls({"--remove-launcher-files"}));
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "lib"));
}

}  // namespace
