// The demo update server as a real process on 127.0.0.1, serving what
// --publish made: its endpoints, its cache headers, validators and ranges,
// its refusal of anything not published, its log and its ending.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/sha256.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/tool_test_support.h"

namespace fs = std::filesystem;

namespace {

// One binary is both the server and the publishing tool; its arguments decide which. The tests
// fill a folder with --publish and then start the same program on it with --root.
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

// Bytes in which a lost, repeated or swapped chunk shows. i * 7 alone would repeat after 256
// bytes; the i / 251 term moves the pattern on by one every 251 bytes, so the whole repeats only
// after 251 * 128 = 32128 bytes, which is no power of two. Byte 0 is 0, while byte 256 is (1792 +
// 1) % 256 = 1.
std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// Works on folders as well as files; the suite uses it to fix the day a release folder was last
// changed. std::tm counts years from 1900 and months from 0, so 2026-03-04 is stored as 126, 2, 4.
bool SetModificationDay(const fs::path& path, int year, int month, int day) {
  std::tm noon{};
  noon.tm_year = year - 1900;
  noon.tm_mon = month - 1;
  noon.tm_mday = day;
  // Noon is far enough from midnight that the day stays the same when the time is read back in UTC
  // from a zone less than twelve hours away.
  noon.tm_hour = 12;
  // A negative value lets mktime find out whether summer time applies on that day; 0 would claim
  // that it does not.
  noon.tm_isdst = -1;
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{std::mktime(&noon), 0}, {std::mktime(&noon), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

const std::string CLIENT_JAR = "client jar bytes";
// The range cases and the expected log line are built on this size: the last byte has the offset
// 299999.
const std::string LIBRARY_JAR = PatternBytes(300000);  // several chunks when streamed
const std::string OLD_JAR = "old";
// This text and the next occur in no published file, so finding either in an answer shows that the
// wrong file was read.
const std::string SECRET = "secret inside the served folder";
const std::string OUTSIDE = "a file outside the served folder";

// The lowercase hex digest, computed here apart from the server. The same value is expected as the
// sha256 parameter, inside the ETag's quotes, in the document's lists and as a file's name in the
// served files folder.
std::string Sha256Of(const std::string& bytes) {
  TSha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Sha256Hex(hash.Finish());
}

// The target must already have a query, as the digest is added with "&":
// "/update/getfile?name=/lib/a.jar" becomes the same text followed by "&sha256=" and 64 digits.
// The bytes are the content the caller expects to get.
std::string ByContent(const std::string& target, const std::string& bytes) {
  return target + "&sha256=" + Sha256Of(bytes);
}

// ondaro-demo-server --publish or --rollback; the exit status.
int Publish(const std::vector<std::string>& arguments) { return RunTool(SERVER, arguments).status; }

// A version folder with its jars and a runtime archive.
fs::path WriteVersion(const TTempFolder& folder, const std::string& relative,
                      const std::vector<std::pair<std::string, std::string>>& jars) {
  const auto version = folder.Path() / relative;
  for (const auto& [name, bytes] : jars) folder.WriteFile(relative + "/lib/" + name, bytes);
  fs::create_directories(version / "jre");
  // A publish refuses a runtime archive without its java, so this one holds a small script in that
  // place, marked as a regular file with mode 755.
  WriteZip(version / "jre" / "runtime-17.zip", {{"runtime-17/bin/java", "#!/bin/sh\n", 0100755}});
  return version;
}

// A minisign key pair without a password: folder/key.key, folder/key.pub.
void MakeKeys(const TTempFolder& folder) {
  // With -W minisign asks for no password, neither here nor when a publish signs with the key, so
  // the tests need no terminal.
  const auto status = RunTool(MINISIGN_PATH, {"-G", "-W", "-p", (folder.Path() / "key.pub").string(), "-s",
                                              (folder.Path() / "key.key").string()})
                          .status;
  // An exception, because the suite set-up that calls this catches it and keeps its text as the
  // reason for failing the tests.
  if (status != 0) throw std::runtime_error("minisign -G failed");
}

// One server for the whole suite, serving what two publishes made:
//   release/1.9.0/   lib/old.jar and the runtime, published first and signed
//   release/1.10.0/  the latest: several jars (names the request escapes) and the runtime
//   served/secret.txt, outside.txt: never served
class DemoServerTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The order is fixed: the folder, the publishes into
  // it, then the server on the result. A problem is kept in setupProblem, which SetUp checks
  // before each test; the server pointer may then still be null and the port 0.
  static void SetUpTestSuite() {
    folder = new TTempFolder;
    try {
      // Inside the class this name is the static member below, which hides the free function; the
      // member therefore calls that one as ::Publish.
      Publish();
    } catch (const std::exception& error) {
      setupProblem = error.what();
      return;
    }
    // Port 0 lets the system choose a free port, so that test runs side by side do not collide.
    // The port is then known only from the server's first line, which has to be read before any
    // request.
    server = new TToolProcess(SERVER, {"--root", Served().string(), "--port", "0"});
    port = ReadListeningPort(*server);
    if (port == 0) setupProblem = "the server did not report its port";
  }

  static void Publish() {
    MakeKeys(*folder);
    folder->WriteFile("outside.txt", OUTSIDE);
    const auto old = WriteVersion(*folder, "release/1.9.0", {{"old.jar", OLD_JAR}});
    // The names test the escaping: "&" is special in both XML and a query, a blank cannot stand
    // raw in a target, and "x%41.jar" would turn into "xA.jar" if it were decoded once too often.
    const auto latest = WriteVersion(*folder, "release/1.10.0",
                                     {{"client.jar", CLIENT_JAR}, {"library.jar", LIBRARY_JAR}, {"a&b.jar", "a&b"},
                                      {"a b.jar", "a blank"}, {"x%41.jar", "percent"}});
    // The document's date comes from the folder's modification time. This has to follow
    // WriteVersion, since creating lib and jre inside the folder sets that time anew.
    if (!SetModificationDay(latest, 2026, 3, 4)) throw std::runtime_error("cannot set the folder's time");
    const auto key = (folder->Path() / "key.key").string();
    // The order matters twice: the release published last becomes the latest, and || starts the
    // second publish only after the first succeeded. Only 1.9.0 is signed, so that a request for
    // the signature of 1.10.0 can be expected to fail.
    if (::Publish({"--publish", old.string(), "--to", Served().string(), "--sign", key}) != 0 ||
        ::Publish({"--publish", latest.string(), "--to", Served().string()}) != 0)
      throw std::runtime_error("a publish failed");
    // Lies inside the folder given as --root but was put there by no publish, so being below the
    // root must not be enough to be served.
    folder->WriteFile("served/secret.txt", SECRET);
  }

  static void TearDownTestSuite() {
    // The server goes before the folder it serves from. After a failed set-up the server pointer
    // may be null, which delete accepts.
    delete server;  // stops it by its process id
    delete folder;
  }

  // A failed suite set-up must fail each test, not skip it.
  void SetUp() override { ASSERT_EQ(setupProblem, ""); }

  static fs::path Served() { return folder->Path() / "served"; }
  static std::string FileBytes(const std::string& relative) { return folder->ReadFile(relative); }

  // GoogleTest makes a new fixture object for each test, so what the tests share has to be static.
  // They also share the server's output: lines logged for one test are still there for a later one
  // to read.
  static inline TTempFolder* folder = nullptr;
  static inline TToolProcess* server = nullptr;
  static inline int port = 0;
  static inline std::string setupProblem;
};

// Compared as text, "1.10.0" sorts before "1.9.0", so an answer picked by plain name order would
// be the wrong one. The body is the bare version, without a line end.
TEST_F(DemoServerTest, VersionIsTheOneLastPublished) {
  const auto answer = HttpRequest(port, "/update/version");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "1.10.0");
}

TEST_F(DemoServerTest, PublishedDocumentListsTheJarsWithSizesDigestsAndTheWin64Runtime) {
  // The size and digest of the archive depend on how the zip was written, so they are taken from
  // the file that was published.
  const std::string runtime = FileBytes("release/1.10.0/jre/runtime-17.zip");
  const auto digest = [](const std::string& bytes) { return " sha256=\"" + Sha256Of(bytes) + "\""; };
  const auto answer = HttpRequest(port, "/update/getfile?version=1.10.0");
  EXPECT_EQ(answer.status, 200);
  // The whole text is compared, so order and white space count too. The jars are expected in byte
  // order of their names, not as they were written: the blank (0x20) in "a b.jar" comes before the
  // "&" (0x26) in "a&b.jar". The "&" is escaped for XML, while "%" means nothing there and stays.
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
            "    <jre platform=\"win64\" size=\"" + std::to_string(runtime.size()) + "\"" + digest(runtime) +
            ">runtime-17.zip</jre>\n"
            "  </jres>\n"
            "</version>\n");
}

// The older release stays servable: its document, its signature (checked
// by minisign with the key it was made with) and its files by content.
TEST_F(DemoServerTest, AnOlderReleaseKeepsItsDocumentSignatureAndFiles) {
  const auto document = HttpRequest(port, "/update/getfile?version=1.9.0");
  ASSERT_EQ(document.status, 200);
  EXPECT_NE(document.body.find(">old.jar</lib>"), std::string::npos);
  const auto signature = HttpRequest(port, "/update/getfile?signature=1.9.0");
  ASSERT_EQ(signature.status, 200);
  // The trusted comment is the part of a minisign signature file that is itself signed, so the
  // time and version in it cannot be changed without the check failing.
  EXPECT_NE(signature.body.find("\ntrusted comment: timestamp:"), std::string::npos);
  EXPECT_NE(signature.body.find("\tversion:1.9.0\n"), std::string::npos);
  // The two names belong together: given a file with -m, minisign looks for its signature under
  // that name with ".minisig" added. The check covers the exact bytes, so it also shows that the
  // document arrived unchanged.
  folder->WriteFile("check/version.xml", document.body);
  folder->WriteFile("check/version.xml.minisig", signature.body);
  EXPECT_EQ(RunTool(MINISIGN_PATH, {"-V", "-q", "-p", (folder->Path() / "key.pub").string(), "-m",
                                    (folder->Path() / "check/version.xml").string()})
                .status,
            0);
  // The digest is needed here: old.jar is not in the latest release, and the next but one test
  // expects its plain name to be refused.
  const auto old = HttpRequest(port, ByContent("/update/getfile?name=/lib/old.jar", OLD_JAR));
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, OLD_JAR);
}

TEST_F(DemoServerTest, FilesAreServedByContentAndTheLatestOnesByTheirPlainNames) {
  const std::string runtime = FileBytes("release/1.10.0/jre/runtime-17.zip");
  // The expected bytes come from what was published, not from the served folder. "%25" is an
  // escaped "%", so "x%2541.jar" decodes once to "x%41.jar" and must not be decoded again.
  const struct {
    std::string target;
    std::string bytes;
  } cases[] = {
      {"/update/getfile?name=/lib/client.jar", CLIENT_JAR},
      {ByContent("/update/getfile?name=/lib/client.jar", CLIENT_JAR), CLIENT_JAR},
      {ByContent("/update/getfile?name=/lib/library.jar", LIBRARY_JAR), LIBRARY_JAR},
      {"/update/getfile?name=/lib/library.jar", LIBRARY_JAR},
      // Names arrive escaped as the launcher sends them and are decoded.
      {"/update/getfile?name=/lib/x%2541.jar", "percent"},
      {ByContent("/update/getfile?name=/lib/x%2541.jar", "percent"), "percent"},
      {"/update/getfile?name=/lib/a%20b.jar", "a blank"},
      {"/update/getfile?name=/lib/a%26b.jar", "a&b"},
      {ByContent("/update/getfile?name=/lib/a%26b.jar", "a&b"), "a&b"},
      {"/update/getfile?name=/lib/%61%20%62.jar", "a blank"},  // any byte may come escaped
      {"/update/getfile?name=%2Flib%2Fclient.jar", CLIENT_JAR},
      {"/update/getfile?jre=runtime-17.zip", runtime},
      {ByContent("/update/getfile?jre=runtime-17.zip", runtime), runtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = HttpRequest(port, c.target);
    EXPECT_EQ(answer.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300000 bytes; the two sizes
    // are shown instead.
    EXPECT_TRUE(answer.body == c.bytes) << "got " << answer.body.size() << " bytes, expected " << c.bytes.size();
  }
}

TEST_F(DemoServerTest, AnythingButAPublishedFileIsNotFound) {
  const std::string client = Sha256Of(CLIENT_JAR);
  std::string upper = client;
  // std::toupper takes the value of an unsigned char; a negative char would be undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Climbing out of the folder is tried raw and escaped, since a check made before decoding would
  // miss the escaped forms. The rest are unknown names, repeated, mixed or reordered parameters,
  // and digests of the wrong case, length or place: substr(1) leaves 63 digits and the added "0"
  // makes 65.
  const std::string targets[] = {
      "/update/getfile?name=/lib/../../secret.txt",
      "/update/getfile?name=/lib/../../../outside.txt",
      "/update/getfile?name=/lib/..%2F..%2Fsecret.txt",
      "/update/getfile?name=/lib/%2e%2e/%2e%2e/secret.txt",
      "/update/getfile?name=/lib/..",
      "/update/getfile?name=/lib/.",
      "/update/getfile?name=/lib/",
      "/update/getfile?name=/etc/passwd",
      "/update/getfile?name=/lib//etc/passwd",
      "/update/getfile?name=/lib/old.jar",  // an older release's file by its plain name
      "/update/getfile?name=/lib/missing.jar",
      "/update/getfile?name=/lib/x%41.jar",  // x%41.jar is asked for as x%2541.jar
      "/update/getfile?name=/lib/a+b.jar",   // a raw "+": a blank to some servers, a plus to others
      "/update/getfile?name=/lib/a&b.jar",   // a raw "&" ends the value
      "/update/getfile?name=/lib/a%2",       // escapes cut short or not hexadecimal
      "/update/getfile?name=/lib/a%zz.jar",
      "/update/getfile?name=/lib/%2e%2e",    // decoded, these name what their raw forms name
      "/update/getfile?name=/lib/%2E",
      "/update/getfile?name=/lib/sub%2Finner.jar",
      "/update/getfile?name=/lib/client.jar%00",
      "/update/getfile?jre=%2E%2E%2Flib%2Fclient.jar",
      "/update/getfile?version=..%2F1.9.0",
      "/update/getfile?name=lib/client.jar",
      "/update/getfile?name=/lib/client.jar&jre=runtime-17.zip",
      "/update/getfile?name=/lib/client.jar&name=/lib/client.jar",
      // A digest must be 64 lowercase hex digits of a stored file, behind a file's name.
      "/update/getfile?name=/lib/client.jar&sha256=" + upper,
      "/update/getfile?name=/lib/client.jar&sha256=" + client.substr(1),
      "/update/getfile?name=/lib/client.jar&sha256=" + client + "0",
      "/update/getfile?name=/lib/client.jar&sha256=" + std::string(64, '0'),
      "/update/getfile?name=/lib/client.jar&sha256=..%2F..%2Fsecret.txt",
      "/update/getfile?name=/lib/client.jar&sha256=" + client + "&sha256=" + client,
      "/update/getfile?sha256=" + client + "&name=/lib/client.jar",
      "/update/getfile?name=/lib/..&sha256=" + client,
      "/update/getfile?version=1.10.0&sha256=" + client,
      "/update/getfile?sha256=" + client,
      "/update/getfile?jre=../lib/client.jar",
      "/update/getfile?jre=/etc/passwd",
      "/update/getfile?jre=..",
      "/update/getfile?jre=",
      "/update/getfile?version=../1.9.0",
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
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto answer = HttpRequest(port, target);
    EXPECT_EQ(answer.status, 404);
    // A refusal must not be kept by a cache, or a file published later could go on looking absent.
    EXPECT_EQ(answer.headers["cache-control"], "no-store");
    EXPECT_EQ(answer.body.find(SECRET), std::string::npos);
    EXPECT_EQ(answer.body.find(OUTSIDE), std::string::npos);
    // "root:" is how the first line of /etc/passwd usually begins, so this looks for the contents
    // of that file in the answer.
    EXPECT_EQ(answer.body.find("root:"), std::string::npos);
  }
}

// Files named by their content are kept by caches for good; what changes
// with a release only briefly. Every answer has a strong ETag from its content.
TEST_F(DemoServerTest, EveryAnswerSaysHowLongItMayBeKeptAndCarriesItsDigestAsETag) {
  const std::string runtime = FileBytes("release/1.10.0/jre/runtime-17.zip");
  // 31536000 seconds are 365 days. So long a life fits only targets that carry the digest, because
  // other content would have another target.
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::string brief = "public, max-age=30";
  // For the document and the signature the expected bytes are fetched from the server itself, so
  // these rows compare the headers with the body it sends; other tests check the bodies.
  const struct {
    std::string target;
    std::string cacheControl;
    std::string bytes;
  } cases[] = {
      {ByContent("/update/getfile?name=/lib/client.jar", CLIENT_JAR), immutable, CLIENT_JAR},
      {ByContent("/update/getfile?jre=runtime-17.zip", runtime), immutable, runtime},
      {"/update/getfile?name=/lib/client.jar", brief, CLIENT_JAR},
      {"/update/version", brief, "1.10.0"},
      {"/update/getfile?version=1.10.0", brief, HttpRequest(port, "/update/getfile?version=1.10.0").body},
      {"/update/getfile?signature=1.9.0", brief, HttpRequest(port, "/update/getfile?signature=1.9.0").body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // HEAD has to give the same headers as GET, with the content-length of the body that GET would
    // send.
    for (const char* method : {"GET", "HEAD"}) {
      auto answer = HttpRequest(port, c.target, method);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.headers["cache-control"], c.cacheControl);
      // The quotes are part of the value, and there is no W/ before them, which would mark the tag
      // as weak.
      EXPECT_EQ(answer.headers["etag"], "\"" + Sha256Of(c.bytes) + "\"");
      EXPECT_EQ(answer.headers["content-length"], std::to_string(c.bytes.size()));
      // Only its presence is checked here; the next test sends the value back as a condition.
      EXPECT_FALSE(answer.headers["last-modified"].empty());
    }
  }
}

// A cache revalidating its copy gets 304 when it is current, and a range of
// a file as nginx gives it.
TEST_F(DemoServerTest, ValidatorsAndRangesAreAnswered) {
  const std::string target = ByContent("/update/getfile?name=/lib/library.jar", LIBRARY_JAR);
  // A plain request first, to get the tag and date that the cases below send back as a cache
  // would.
  auto whole = HttpRequest(port, target);
  const std::string etag = whole.headers["etag"];
  const std::string modified = whole.headers["last-modified"];
  const std::string size = std::to_string(LIBRARY_JAR.size());
  // Range ends are inclusive, so 0-9 is ten bytes, and "-5" means the last five, from 300000 - 5 =
  // 299995 to 299999. A start of 400000 lies past the end and gives 416 with the size alone. A tag
  // condition outranks a date, and If-Range with another tag drops the range, so that parts of two
  // different contents are never joined.
  const struct {
    const char* id;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"same tag", {"If-None-Match: " + etag}, 304, "", ""},
      {"tag in a list, weak form", {"If-None-Match: \"other\", W/" + etag}, 304, "", ""},
      {"any tag", {"If-None-Match: *"}, 304, "", ""},
      {"other tag", {"If-None-Match: \"other\""}, 200, LIBRARY_JAR, ""},
      {"other tag wins over the date", {"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200,
       LIBRARY_JAR, ""},
      {"not modified since", {"If-Modified-Since: " + modified}, 304, "", ""},
      {"modified since", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}, 200, LIBRARY_JAR, ""},
      {"a date in no current form", {"If-Modified-Since: tomorrow"}, 200, LIBRARY_JAR, ""},
      {"first bytes", {"Range: bytes=0-9"}, 206, LIBRARY_JAR.substr(0, 10), "bytes 0-9/" + size},
      {"from a byte on", {"Range: bytes=299990-"}, 206, LIBRARY_JAR.substr(299990),
       "bytes 299990-299999/" + size},
      {"last bytes", {"Range: bytes=-5"}, 206, LIBRARY_JAR.substr(299995), "bytes 299995-299999/" + size},
      {"past the end", {"Range: bytes=400000-"}, 416, "", "bytes */" + size},
      {"several ranges: the whole", {"Range: bytes=0-1,5-6"}, 200, LIBRARY_JAR, ""},
      {"If-Range still names it", {"Range: bytes=0-9", "If-Range: " + etag}, 206, LIBRARY_JAR.substr(0, 10),
       "bytes 0-9/" + size},
      {"If-Range names another", {"Range: bytes=0-9", "If-Range: \"other\""}, 200, LIBRARY_JAR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = HttpRequest(port, target, "GET", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body == c.body) << "got " << answer.body.size() << " bytes";
    // Looking up an absent header gives an empty string, so the cases with an empty contentRange
    // also require that no such header is sent.
    EXPECT_EQ(answer.headers["content-range"], c.contentRange);
    if (c.status == 304) EXPECT_EQ(answer.headers["etag"], etag);
  }
}

// The target exists, so the method alone is the reason for the refusal, and the status is 405
// rather than 404. HEAD is not in the list, as the test of the cache headers expects 200 for it.
TEST_F(DemoServerTest, OnlyGetIsAnswered) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(HttpRequest(port, "/update/version", method).status, 405);
  }
}

TEST_F(DemoServerTest, LogsEachRequestOnOneLineWithMethodTargetStatusAndBytes) {
  HttpRequest(port, "/update/getfile?name=/lib/library.jar");
  HttpRequest(port, "/update/getfile?name=/lib/no-such-library.jar");
  HttpRequest(port, "/update/getfile?name=/lib/library.jar", "GET", {"Range: bytes=0-9"});
  // The last number is the size of the body sent, not of the file: the range 0-9 of the 300000
  // byte jar is logged as 10.
  std::vector<std::string> expected = {"GET /update/getfile?name=/lib/library.jar 200 300000",
                                       "GET /update/getfile?name=/lib/no-such-library.jar 404 10",
                                       "GET /update/getfile?name=/lib/library.jar 206 10"};
  // Earlier tests' lines come first; each expected line must show up, in order.
  for (const auto& line : expected) {
    bool found = false;
    // ReadLine uses lines up, so the search for each expected line starts behind the one found
    // before, which is what checks the order. The first line may also match an earlier test's
    // request, but no-such-library.jar is asked for only here, so the 206 line found after it is
    // this test's own. The loop ends when no line comes within the limit.
    while (const auto logged = server->ReadLine(LOG_LIMIT)) {
      if (*logged == line) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << line;
  }
}

// A stored file changed behind the server's back, even with its size and
// modification time put back, is read again (the digests it keeps follow
// the change time as well) and refused, not served under a digest it no
// longer has.
TEST(DemoServerProcess, AStoredFileThatNoLongerMatchesItsDigestIsRefused) {
  // A folder and server of its own, because the test damages a stored file and the suite's server
  // is shared.
  TTempFolder folder;
  const std::string jar = "the jar as published";
  const auto version = WriteVersion(folder, "release/1.0.0", {{"a.jar", jar}});
  const auto served = folder.Path() / "served";
  ASSERT_EQ(Publish({"--publish", version.string(), "--to", served.string()}), 0);
  TToolProcess server(SERVER, {"--root", served.string(), "--port", "0"});
  const int port = ReadListeningPort(server);
  ASSERT_NE(port, 0);
  const std::string target = ByContent("/update/getfile?name=/lib/a.jar", jar);
  // This request must come before the change: it makes the server read the file while it still
  // matches, so that the later answer cannot rest on a digest kept from this one.
  ASSERT_EQ(HttpRequest(port, target).body, jar);

  const fs::path stored = served / "files" / Sha256Of(jar);
  const auto time = fs::last_write_time(stored);
  // Makes sure the owner may write, whatever mode the publish gave the stored file; otherwise the
  // stream below could fail to open it.
  fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
  // With std::ios::in the stream opens the file without emptying it and overwrites it in place.
  // Both texts have 20 bytes, so the size stays. The temporary stream is closed at the end of the
  // statement, before the time is put back; a later write would set it anew.
  std::ofstream(stored, std::ios::binary | std::ios::in) << "the jar, changed!!!!";
  fs::last_write_time(stored, time);
  // Guards the test itself: with another size the change could be noticed without looking at the
  // content.
  ASSERT_EQ(fs::file_size(stored), jar.size());

  EXPECT_EQ(HttpRequest(port, target).status, 404);
}

TEST(DemoServerProcess, EndsCleanlyOnSigtermAndSigint) {
  // Each signal gets a new folder and server. The server is declared after the folder, so it is
  // destroyed first, even when an assertion ends the test early.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TTempFolder root;
    fs::create_directory(root.Path() / "releases");  // as a first publish leaves it before its switch
    TToolProcess server(SERVER, {"--root", root.Path().string(), "--port", "0"});
    const int port = ReadListeningPort(server);
    ASSERT_NE(port, 0);
    EXPECT_EQ(HttpRequest(port, "/update/version").status, 404);  // no version yet
    // Status 0 asks for an ordinary end rather than death by the signal, and the output read
    // afterwards must say what stopped the server.
    EXPECT_EQ(server.Stop(signal, 10s), 0);
    EXPECT_NE(server.ReadAll(5s).find("stopped by"), std::string::npos);
  }
}

TEST(DemoServerProcess, BadCommandLinesAreRefused) {
  TTempFolder root;
  const auto folder = root.Path().string();
  fs::create_directory(root.Path() / "served");
  // With a releases folder the root is one the server starts on, as the test above shows, so the
  // cases that use it fail because of their other arguments.
  fs::create_directory(root.Path() / "served/releases");
  const auto served = folder + "/served";
  // Status 2 stands for a command line that is wrong in itself: an option missing, unknown,
  // without its value or in a wrong combination, or a port that is no whole number up to 65535.
  // Status 1 stands for a well-formed one that cannot be carried out, such as a missing root.
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--port", "0"}, 2},
      {{"--root"}, 2},
      {{"--root", served, "--port", "65536"}, 2},
      {{"--root", served, "--port", "80x"}, 2},
      {{"--root", served, "--port", "-1"}, 2},
      {{"--root", served, "--verbose", "1"}, 2},
      {{"--check", folder, "--port", "0"}, 2},
      {{"--publish", folder}, 2},
      {{"--publish", folder, "--to"}, 2},
      {{"--publish", folder, "--to", served, "--port", "0"}, 2},
      {{"--rollback", "1.0.0"}, 2},
      {{"--root", served, "--publish", folder}, 2},
      {{"--root", folder + "/missing", "--port", "0"}, 1},
      {{"--root", folder, "--port", "0"}, 1},  // nothing published into it
      {{"--root", served, "--port", "0", "--bind", "localhost"}, 1},  // an address, not a name
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(RunTool(SERVER, c.arguments).status, c.status);
  }
}

}  // namespace
