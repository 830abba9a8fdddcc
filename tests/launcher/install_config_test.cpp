/*
 * Checks the install call that writes config.xml from a host and a port, first through
 * WriteInstallConfig and its exit status, then through HandleInstallArguments, which picks that
 * call out of the program's arguments. The tests work in the fixture's folder and compare the file
 * byte for byte.
 */
#include "launcher/install_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/config.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using InstallConfigTest = TLauncherTest;

// Host and port go in unescaped, so a caller passes them in the form the file must hold.
std::string WrittenFile(const std::string& host, const std::string& port) {
  return "<ondaro-config>\r\n"
         "  <hostname>" + host + "</hostname>\r\n"
         "  <port>" + port + "</port>\r\n"
         "  <logger>info</logger>\r\n"
         "  <params>\r\n"
         "  </params>\r\n"
         "</ondaro-config>\r\n";
}

TEST_F(InstallConfigTest, TwoAcceptableValuesAreWrittenAsTheServerDialogWritesThem) {
  struct TCase {
    std::vector<std::string> values;
    std::string host;
    std::string port;
  };
  // Ports 1 and 65535 are the ends of the accepted range, and 00443 keeps its zeros because the
  // port is written as given. The bytes c3 a9 are UTF-8 for U+00E9, decimal 233, hence &#233; in
  // the file.
  const TCase cases[] = {
      {{"srv01", "8080"}, "srv01", "8080"},
      {{"update.example.com", "1"}, "update.example.com", "1"},
      {{"10.0.0.7", "65535"}, "10.0.0.7", "65535"},
      {{"[::1]", "00443"}, "[::1]", "00443"},
      // The config writer's own escaping, as the dialog's file has it.
      {{"a&b<c>", "80"}, "a&amp;b&lt;c&gt;", "80"},
      {{"caf\xc3\xa9", "80"}, "caf&#233;", "80"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.values[0]);
    // Each case writes over the file of the one before, so replacing an existing config.xml is
    // covered too.
    ASSERT_EQ(WriteInstallConfig(c.values), 0);
    EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile(c.host, c.port));
    ASSERT_TRUE(LoadConfig().has_value());
  }
  EXPECT_TRUE(gui.Windows().empty());
  EXPECT_TRUE(gui.MessageBoxes().empty());
}

// A value the installer split or quoted other than meant, or one no server
// has, fails the install instead of leaving a file that names no server.
TEST_F(InstallConfigTest, RefusedValuesWriteNothingAndFail) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"srv01"},
      {"srv01", "8080", "extra"},
      {"srv01", "8080", ""},
      {"", "8080"},
      {"srv 01", "8080"},
      {"srv01\t", "8080"},
      {"\"srv01\"", "8080"},
      {"srv01\n", "8080"},
      {std::string("srv\x7f", 4), "8080"},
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
    // The cases share one folder: a file left by one would fail the later ones as well.
    EXPECT_FALSE(std::filesystem::exists(folder->Path() / "config.xml"));
  }
}

TEST_F(InstallConfigTest, AFileThatCannotBeMadeFails) {
  // A folder under the file's name blocks the write even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(folder->Path() / "config.xml");
  EXPECT_EQ(WriteInstallConfig({"srv01", "8080"}), 1);
}

TEST_F(InstallConfigTest, OnlyTheArgumentFirstEndsTheProgram) {
  EXPECT_PROGRAM_ENDS(HandleInstallArguments({"--write-config", "srv01", "8080"}));
  EXPECT_EQ(folder->ReadFile("config.xml"), WrittenFile("srv01", "8080"));
  // Refused values end the program too, instead of letting the launcher start.
  EXPECT_PROGRAM_ENDS(HandleInstallArguments({"--write-config", "srv01"}));

  // Without this the file written above would fail the last check.
  std::filesystem::remove(folder->Path() / "config.xml");
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-v"}, {"srv01", "--write-config", "srv01", "8080"},
                                             {"--write-config=srv01", "8080"}}) {
    // These calls must return and write nothing, as the flag is missing, not first, or joined to a
    // value.
    HandleInstallArguments(arguments);
  }
  EXPECT_FALSE(std::filesystem::exists(folder->Path() / "config.xml"));
}

}  // namespace
