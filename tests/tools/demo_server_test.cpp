// The demo update server as a real process on 127.0.0.1: its endpoints, its
// refusal of anything outside the latest release, its log and its ending.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/sha256.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/tool_test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string SERVER = DEMO_SERVER_PATH;
constexpr auto START_LIMIT = 10s;
constexpr auto LOG_LIMIT = 10s;

// The port from the server's first line, "listening on 127.0.0.1:PORT, ...".
int ReadListeningPort(TToolProcess& server) {
  const auto line = server.ReadLine(START_LIMIT);
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line || !line->starts_with(prefix)) return 0;
  return std::stoi(line->substr(prefix.size()));
}

std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

bool SetModificationDay(const fs::path& path, int year, int month, int day) {
  std::tm noon{};
  noon.tm_year = year - 1900;
  noon.tm_mon = month - 1;
  noon.tm_mday = day;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const timespec times[2] = {{std::mktime(&noon), 0}, {std::mktime(&noon), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

const std::string CLIENT_JAR = "client jar bytes";
const std::string LIBRARY_JAR = PatternBytes(300000);  // several chunks when streamed
const std::string CUSTOM_DOCUMENT =
    "<?xml version=\"1.0\"?>\n<!-- written by hand -->\n<version><date>2025-01-01</date>"
    "<libs>\n  <lib size=\"3\">old.jar</lib>\n</libs><jres/></version>\n\n";
const std::string SIGNATURE = "untrusted comment: served as it stands\n";
const std::string SECRET = "secret inside the release folder";
const std::string OUTSIDE = "a file outside the release folder";

// One server for the whole suite, serving:
//   release/1.9.0/   version.xml and version.xml.minisig (served as they stand), lib/old.jar
//   release/1.10.0/  the latest: lib/ and jre/, no version.xml
//   release/2.0.0-beta/, release/.cache/: not version folders
//   release/secret.txt, outside.txt: never served
class DemoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TTempFolder;
    const auto root = folder->Path() / "release";
    try {
      WriteRelease(root);
    } catch (const std::exception& error) {
      setupProblem = error.what();
      return;
    }
    server = new TToolProcess(SERVER, {"--root", root.string(), "--port", "0"});
    port = ReadListeningPort(*server);
    if (port == 0) setupProblem = "the server did not report its port";
  }

  static void WriteRelease(const fs::path& root) {
    const auto latest = root / "1.10.0";
    folder->WriteFile("outside.txt", OUTSIDE);
    folder->WriteFile("release/secret.txt", SECRET);
    folder->WriteFile("release/1.9.0/version.xml", CUSTOM_DOCUMENT);
    folder->WriteFile("release/1.9.0/version.xml.minisig", SIGNATURE);
    folder->WriteFile("release/1.9.0/lib/old.jar", "old");
    folder->WriteFile("release/2.0.0-beta/lib/beta.jar", "beta");
    folder->WriteFile("release/.cache/lib/cache.jar", "cache");
    folder->WriteFile("release/1.10.0/lib/client.jar", CLIENT_JAR);
    folder->WriteFile("release/1.10.0/lib/library.jar", LIBRARY_JAR);
    folder->WriteFile("release/1.10.0/lib/a&b.jar", "a&b");
    folder->WriteFile("release/1.10.0/lib/a b.jar", "a blank");
    folder->WriteFile("release/1.10.0/lib/x%41.jar", "percent");
    folder->WriteFile("release/1.10.0/lib/notes.txt", "not a jar");
    folder->WriteFile("release/1.10.0/lib/sub/inner.jar", "inner");
    folder->WriteFile("release/1.10.0/jre/readme.txt", "not an archive");
    fs::create_symlink(folder->Path() / "outside.txt", latest / "lib" / "escape.jar");
    WriteZip(latest / "jre" / "runtime-17.zip", {{"runtime-17/bin/java", "#!/bin/sh\n", 0100755}});
    if (!SetModificationDay(latest, 2026, 3, 4)) throw std::runtime_error("cannot set the folder's time");
  }

  static void TearDownTestSuite() {
    delete server;  // stops it by its process id
    delete folder;
  }

  // A failed suite set-up must fail each test, not skip it.
  void SetUp() override { ASSERT_EQ(setupProblem, ""); }

  static std::string FileBytes(const std::string& relative) { return folder->ReadFile(relative); }

  static inline TTempFolder* folder = nullptr;
  static inline TToolProcess* server = nullptr;
  static inline int port = 0;
  static inline std::string setupProblem;
};

TEST_F(DemoServerTest, VersionIsTheGreatestVersionFolderComparedByNumber) {
  const auto answer = HttpRequest(port, "/update/version");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "1.10.0");  // not 1.9.0 (text order) nor 2.0.0-beta (no version name)
}

std::string Sha256Of(const std::string& bytes) {
  TSha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Sha256Hex(hash.Finish());
}

TEST_F(DemoServerTest, GeneratedDocumentListsTheJarsWithSizesDigestsAndTheWin64Runtime) {
  const std::string runtime = FileBytes("release/1.10.0/jre/runtime-17.zip");
  const auto runtimeSize = runtime.size();
  const auto digest = [](const std::string& bytes) { return " sha256=\"" + Sha256Of(bytes) + "\""; };
  const auto answer = HttpRequest(port, "/update/getfile?version=1.10.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<version>\n"
            "  <date>2026-03-04</date>\n"
            "  <libs>\n"
            "    <lib size=\"7\"" + digest("a blank") + ">a b.jar</lib>\n"
            "    <lib size=\"3\"" + digest("a&b") + ">a&amp;b.jar</lib>\n"
            "    <lib size=\"16\"" + digest(CLIENT_JAR) + ">client.jar</lib>\n"
            "    <lib size=\"300000\"" + digest(LIBRARY_JAR) + ">library.jar</lib>\n"
            "    <lib size=\"7\"" + digest("percent") + ">x%41.jar</lib>\n"
            "  </libs>\n"
            "  <jres>\n"
            "    <jre platform=\"win64\" size=\"" + std::to_string(runtimeSize) + "\"" + digest(runtime) +
            ">runtime-17.zip</jre>\n"
            "  </jres>\n"
            "</version>\n");
}

TEST_F(DemoServerTest, VersionXmlAndItsSignatureAreServedAsTheyStand) {
  auto answer = HttpRequest(port, "/update/getfile?version=1.9.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, CUSTOM_DOCUMENT);
  answer = HttpRequest(port, "/update/getfile?signature=1.9.0");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, SIGNATURE);
}

TEST_F(DemoServerTest, LibrariesAndRuntimesOfTheLatestVersionAreServedByteForByte) {
  const struct {
    std::string target;
    std::string bytes;
  } cases[] = {
      {"/update/getfile?name=/lib/client.jar", CLIENT_JAR},
      {"/update/getfile?name=/lib/library.jar", LIBRARY_JAR},
      {"/update/getfile?name=/lib/notes.txt", "not a jar"},  // any plain file, not only listed ones
      // Names arrive escaped as the launcher sends them and are decoded.
      {"/update/getfile?name=/lib/x%2541.jar", "percent"},
      {"/update/getfile?name=/lib/a%20b.jar", "a blank"},
      {"/update/getfile?name=/lib/a%26b.jar", "a&b"},
      {"/update/getfile?name=/lib/%61%20%62.jar", "a blank"},  // any byte may come escaped
      {"/update/getfile?name=%2Flib%2Fclient.jar", CLIENT_JAR},
      {"/update/getfile?jre=runtime-17.zip", FileBytes("release/1.10.0/jre/runtime-17.zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = HttpRequest(port, c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == c.bytes) << "got " << answer.body.size() << " bytes, expected " << c.bytes.size();
  }
}

TEST_F(DemoServerTest, AnythingButAPlainFileOfTheLatestReleaseIsNotFound) {
  const char* targets[] = {
      "/update/getfile?name=/lib/../../secret.txt",
      "/update/getfile?name=/lib/../../../outside.txt",
      "/update/getfile?name=/lib/..%2F..%2Fsecret.txt",
      "/update/getfile?name=/lib/%2e%2e/%2e%2e/secret.txt",
      "/update/getfile?name=/lib/..",
      "/update/getfile?name=/lib/.",
      "/update/getfile?name=/lib/",
      "/update/getfile?name=/etc/passwd",
      "/update/getfile?name=/lib//etc/passwd",
      "/update/getfile?name=/lib/sub/inner.jar",
      "/update/getfile?name=/lib/sub\\inner.jar",
      "/update/getfile?name=/lib/sub",
      "/update/getfile?name=/lib/escape.jar",  // a link to a file outside
      "/update/getfile?name=/lib/old.jar",     // an older version's file
      "/update/getfile?name=/lib/missing.jar",
      "/update/getfile?name=/lib/x%41.jar",   // x%41.jar is asked for as x%2541.jar
      "/update/getfile?name=/lib/a+b.jar",    // a raw "+": a blank to some servers, a plus to others
      "/update/getfile?name=/lib/a&b.jar",    // a raw "&" ends the value
      "/update/getfile?name=/lib/a%2",        // escapes cut short or not hexadecimal
      "/update/getfile?name=/lib/a%zz.jar",
      "/update/getfile?name=/lib/%2e%2e",     // decoded, these name what their raw forms name
      "/update/getfile?name=/lib/%2E",
      "/update/getfile?name=/lib/sub%2Finner.jar",
      "/update/getfile?name=/lib/sub%5Cinner.jar",
      "/update/getfile?name=/lib/client.jar%00",
      "/update/getfile?name=/lib/client.jar%00.txt",
      "/update/getfile?jre=%2E%2E%2Flib%2Fclient.jar",
      "/update/getfile?version=..%2F1.9.0",
      "/update/getfile?name=lib/client.jar",
      "/update/getfile?name=/lib/client.jar&jre=runtime-17.zip",
      "/update/getfile?name=/lib/client.jar&name=/lib/client.jar",
      "/update/getfile?jre=../lib/client.jar",
      "/update/getfile?jre=/etc/passwd",
      "/update/getfile?jre=..",
      "/update/getfile?jre=",
      "/update/getfile?version=../1.9.0",
      "/update/getfile?version=.cache",
      "/update/getfile?version=2.0.0-beta",
      "/update/getfile?version=9.9.9",
      "/update/getfile?version=",
      "/update/getfile?signature=1.10.0",  // not signed
      "/update/getfile?signature=..%2F1.9.0",
      "/update/getfile?signature=1.9.0%2Fversion.xml",
      "/update/getfile?signature=1.9.0&signature=1.9.0",
      "/update/getfile?signature=",
      "/update/getfile?file=/lib/client.jar",
      "/update/getfile",
      "/update/version/1.10.0",
      "/update/../update/version",
      "/update/../secret.txt",
      "/secret.txt",
      "/",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto answer = HttpRequest(port, target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.find(SECRET), std::string::npos);
    EXPECT_EQ(answer.body.find(OUTSIDE), std::string::npos);
    EXPECT_EQ(answer.body.find("root:"), std::string::npos);
  }
}

TEST_F(DemoServerTest, OnlyGetIsAnswered) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(HttpRequest(port, "/update/version", method).status, 405);
  }
}

TEST_F(DemoServerTest, LogsEachRequestOnOneLineWithMethodTargetStatusAndBytes) {
  HttpRequest(port, "/update/getfile?name=/lib/library.jar");
  HttpRequest(port, "/update/getfile?name=/lib/no-such-library.jar");
  std::vector<std::string> expected = {"GET /update/getfile?name=/lib/library.jar 200 300000",
                                       "GET /update/getfile?name=/lib/no-such-library.jar 404 10"};
  // Earlier tests' lines come first; each expected line must show up, in order.
  for (const auto& line : expected) {
    bool found = false;
    while (const auto logged = server->ReadLine(LOG_LIMIT)) {
      if (*logged == line) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << line;
  }
}

TEST(DemoServerProcess, EndsCleanlyOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TTempFolder root;
    TToolProcess server(SERVER, {"--root", root.Path().string(), "--port", "0"});
    const int port = ReadListeningPort(server);
    ASSERT_NE(port, 0);
    EXPECT_EQ(HttpRequest(port, "/update/version").status, 404);  // no version folder yet
    EXPECT_EQ(server.Stop(signal, 10s), 0);
    EXPECT_NE(server.ReadAll(5s).find("stopped by"), std::string::npos);
  }
}

TEST(DemoServerProcess, BadCommandLinesAreRefused) {
  TTempFolder root;
  const auto folder = root.Path().string();
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--port", "0"}, 2},
      {{"--root"}, 2},
      {{"--root", folder, "--port", "65536"}, 2},
      {{"--root", folder, "--port", "80x"}, 2},
      {{"--root", folder, "--port", "-1"}, 2},
      {{"--root", folder, "--verbose", "1"}, 2},
      {{"--check", folder, "--port", "0"}, 2},
      {{"--root", folder + "/missing", "--port", "0"}, 1},
      {{"--root", folder, "--port", "0", "--bind", "localhost"}, 1},  // an address, not a name
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(RunTool(SERVER, c.arguments).status, c.status);
  }
}

}  // namespace
