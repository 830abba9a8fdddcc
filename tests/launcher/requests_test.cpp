#include "launcher/transfer/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/constants.h"
#include "launcher/transfer/download_sink.h"
#include "launcher/globals.h"
#include "launcher/trust/release_verification.h"
#include "launcher/pipeline/version_document.h"
#include "platform/sha256.h"
#include "tests/launcher/curl_init_hook.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/http_test_server.h"

namespace {

Text Ascii(const std::string& text) { return FromBytes(text); }

std::vector<TLimitOption> Concat(std::vector<TLimitOption> first, const std::vector<TLimitOption>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::string AllBytesFrom80() {
  std::string bytes;
  for (int code = 0x80; code <= 0xFF; ++code) bytes += static_cast<char>(code);
  return bytes;
}

using TSeconds = std::chrono::duration<double>;

// Fixed bounds for the limits' tests, not taken from the limits they check:
// a raised limit must fail its test within the bound, not after its own time.
constexpr std::chrono::seconds PROBE_BOUND{25};
constexpr std::chrono::seconds CONNECT_BOUND{25};
constexpr std::chrono::seconds STALL_BOUND{75};

// Seconds the statement took (steady clock).
template <typename TStatement>
double SecondsFor(TStatement statement) {
  const auto start = std::chrono::steady_clock::now();
  statement();
  return TSeconds(std::chrono::steady_clock::now() - start).count();
}

// Seconds the statement took (steady clock), run on a thread of its own. When it is still
// running at the bound, the test fails and `unblock` makes it return.
template <typename TStatement>
double SecondsWithin(std::chrono::seconds bound, TStatement statement, const std::function<void()>& unblock) {
  const auto start = std::chrono::steady_clock::now();
  std::future<void> done = std::async(std::launch::async, statement);
  if (done.wait_for(bound) == std::future_status::timeout) {
    ADD_FAILURE() << "still running after " << bound.count() << " s";
    unblock();
  }
  done.get();
  return TSeconds(std::chrono::steady_clock::now() - start).count();
}

Text AllCharactersFrom80() {
  Text text;
  for (char16_t code = 0x80; code <= 0xFF; ++code) text += code;
  return text;
}

class RequestsTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    InitRequests();
    AttachLog();
    PointAt(config.host, config.port, server.Port());
    PointAt(serverHost, serverPort, server.Port());
  }
  void TearDown() override {
    failHandleCreation = false;
    TLauncherTest::TearDown();
  }

  static void PointAt(Text& host, Text& port, int portNumber) {
    host = u"127.0.0.1";
    port = ToText(portNumber);
  }

  Text Url(const std::string& target) const { return Ascii(server.BaseUrl() + target); }

  THttpTestServer server;
};

TEST(BuildUrlTest, JoinsThePiecesEscapingOnlyWhatCannotBeSent) {
  struct TCase {
    Text host, port, path, value, url;
  };
  const std::vector<TCase> cases = {
      {u"srv01", u"8080", u"/update/version", u"", u"http://srv01:8080/update/version"},
      {u" srv01 ", u"80 ", u"/update/getfile?version=", u"1.2\r\n",
       u"http:// srv01 :80 /update/getfile?version=1.2%0D%0A"},
      {u"h", u"", u"/update/getfile?name=/lib/", u"a b&c#d%41+e.jar",
       u"http://h:/update/getfile?name=/lib/a%20b%26c%23d%2541%2Be.jar"},
      {u"h", u"1", u"/update/getfile?name=/lib/", u"=?/;:@!$'()*,~", u"http://h:1/update/getfile?name=/lib/=?/;:@!$'()*,~"},
      {u"h", u"1", u"/p?v=", Text(u"\0\t\x7F\u0120", 4), u"http://h:1/p?v=%00%09%7F%20"},
      {u"h", u"x", u"/update/getfile?jre=", u"\u00E9\u0141", u"http://h:x/update/getfile?jre=\u00E9\u0141"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BuildUrl(c.host, c.port, c.path, c.value), c.url);
}

// A file is named by its content only when a digest is listed: any letter
// case is read and the lowercase form sent; a text that is no digest keeps
// the plain URL.
TEST(BuildUrlTest, ContentUrlNamesTheListedDigestInLowercase) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct TCase {
    Text path, value;
    std::string listed;
    Text url;
  };
  const Text plainLib = u"http://h:1/update/getfile?name=/lib/a&b.jar";
  const std::vector<TCase> cases = {
      {u"/update/getfile?name=/lib/", u"a b.jar", lower,
       u"http://h:1/update/getfile?name=/lib/a%20b.jar&sha256=" + Ascii(lower)},
      {u"/update/getfile?jre=", u"rt.zip", upper, u"http://h:1/update/getfile?jre=rt.zip&sha256=" + Ascii(lower)},
      {u"/update/getfile?name=/lib/", u"a&b.jar", "", u"http://h:1/update/getfile?name=/lib/a%26b.jar"},
      {u"/update/getfile?name=/lib/", u"a.jar", lower.substr(1), u"http://h:1/update/getfile?name=/lib/a.jar"},
      {u"/update/getfile?name=/lib/", u"a.jar", lower.substr(1) + "g", u"http://h:1/update/getfile?name=/lib/a.jar"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BuildContentUrl(u"h", u"1", c.path, c.value, c.listed), c.url);
}

// What reaches the sink for the answers a server may give; the status code
// never matters, only what arrived.
TEST_F(RequestsTest, TextSinkCollectsEachByteAsOneCharacter) {
  struct TCase {
    const char* name;
    TTestResponse response;
    Text body;
    CURLcode code;
  };
  TTestResponse chunked = Answer("first piece and the second piece");
  chunked.chunked = true;
  TTestResponse generated;
  generated.generatedSize = 300000;
  Text generatedText;
  for (std::size_t i = 0; i < 300000; ++i) generatedText += static_cast<char16_t>(u'a' + i % 26);
  const std::string notFound = "<html><body><h1>404 Not Found</h1></body></html>";

  const std::vector<TCase> cases = {
      {"plain", Answer("1.2.3"), u"1.2.3", CURLE_OK},
      {"line breaks kept", Answer("1.2.3\r\n"), u"1.2.3\r\n", CURLE_OK},
      {"not found page", Answer(notFound, 404), Ascii(notFound), CURLE_OK},
      {"server error", Answer("oops", 500), u"oops", CURLE_OK},
      {"empty", Answer(""), u"", CURLE_OK},
      {"bytes 80 to FF", Answer(AllBytesFrom80()), AllCharactersFrom80(), CURLE_OK},
      {"UTF-8 not decoded", Answer("\xC3\xA9"), u"\u00C3\u00A9", CURLE_OK},
      {"NUL byte", Answer(std::string("a\0b", 3)), Text(u"a\0b", 3), CURLE_OK},
      {"chunked", chunked, u"first piece and the second piece", CURLE_OK},
      {"many chunks in order", generated, generatedText, CURLE_OK},
      {"cut short", FaultyAnswer(TTestResponse::Fault::CutBody, "0123456789", 4), u"0123", CURLE_PARTIAL_FILE},
      {"no answer", FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), u"", CURLE_GOT_NOTHING},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string target = "/case/" + std::to_string(i);
    server.Route(target, cases[i].response);
    CURLcode code = CURLE_OK;
    const Text body = RequestText(Url(target), &code);
    EXPECT_EQ(body.size(), cases[i].body.size());
    EXPECT_TRUE(body == cases[i].body);
    EXPECT_EQ(code, cases[i].code);
  }
}

TEST_F(RequestsTest, RedirectsAreFollowedAndOnlyTheFinalBodyArrives) {
  THttpTestServer other;
  TTestResponse elsewhere = Answer("on the other server");
  other.Route("/there", elsewhere);
  server.Route("/one", Redirect(302, "/final"));
  server.Route("/chain", Redirect(301, "/chain2"));
  server.Route("/chain2", Redirect(302, "/chain3"));
  server.Route("/chain3", Redirect(307, "/final"));
  server.Route("/absolute", Redirect(303, other.BaseUrl() + "/there"));
  server.Route("/final", Answer("final body"));

  EXPECT_EQ(RequestText(Url("/one")), u"final body");
  EXPECT_EQ(RequestText(Url("/chain")), u"final body");
  EXPECT_EQ(RequestText(Url("/absolute")), u"on the other server");
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/one", "/final", "/chain", "/chain2", "/chain3", "/final",
                                                        "/absolute"}));
  EXPECT_EQ(other.Targets(), std::vector<std::string>{"/there"});
}

// A redirect loop must not run for ever: ten redirects are followed, the
// eleventh fails the transfer, and nothing of any redirect's body arrives.
TEST_F(RequestsTest, AtMostTenRedirectsAreFollowed) {
  // "/hop/N" sends the client on to "/hop/N-1"; "/hop/0" answers.
  server.SetHandler([](const std::string& target) {
    if (target == "/loop") return Redirect(302, "/loop");
    const int hops = std::stoi(target.substr(std::string("/hop/").size()));
    return hops == 0 ? Answer("arrived") : Redirect(302, "/hop/" + std::to_string(hops - 1));
  });
  struct TCase {
    const char* target;
    Text body;
    CURLcode code;
  };
  const std::vector<TCase> cases = {
      {"/hop/10", u"arrived", CURLE_OK},
      {"/hop/11", u"", CURLE_TOO_MANY_REDIRECTS},
      {"/loop", u"", CURLE_TOO_MANY_REDIRECTS},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = server.Targets().size();
    CURLcode code = CURLE_OK;
    EXPECT_EQ(RequestText(Url(c.target), &code), c.body);
    EXPECT_EQ(code, c.code);
    // The first request and ten redirects followed.
    EXPECT_EQ(server.Targets().size() - before, static_cast<std::size_t>(MAX_REDIRECTS + 1));
  }
  // The probe counts a loop as a server that does not answer.
  server.Route("/update/version", Redirect(302, "/update/version"));
  EXPECT_EQ(ProbeServer(), u"Number of redirects hit maximum amount");
}

// The version text and the document are held in memory: an answer beyond
// 16 MiB fails the transfer and leaves nothing, whether or not its length
// was announced.
TEST_F(RequestsTest, TextAnswerBeyondSixteenMebibytesFailsAndKeepsNothing) {
  struct TCase {
    const char* name;
    std::uint64_t size;
    bool chunked;
    std::size_t kept;
    CURLcode code;
  };
  const std::vector<TCase> cases = {
      {"at the limit", MAX_TEXT_ANSWER_BYTES, false, MAX_TEXT_ANSWER_BYTES, CURLE_OK},
      {"one byte more", MAX_TEXT_ANSWER_BYTES + 1, false, 0, CURLE_WRITE_ERROR},
      {"one byte more, chunked", MAX_TEXT_ANSWER_BYTES + 1, true, 0, CURLE_WRITE_ERROR},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTestResponse large;
    large.generatedSize = c.size;
    large.chunked = c.chunked;
    server.Route("/large", large);
    CURLcode code = CURLE_OK;
    const Text body = RequestText(Url("/large"), &code);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(body.size(), c.kept);
    if (!body.empty()) {
      EXPECT_EQ(body.front(), u'a');
      EXPECT_EQ(body.back(), static_cast<char16_t>(u'a' + (c.size - 1) % 26));
    }
  }
}

// The probe gives up within its fifteen seconds when the server takes the
// request and never answers; the retry dialog then shows libcurl's text.
TEST_F(RequestsTest, ProbeOfASilentServerGivesUpAfterFifteenSeconds) {
  server.Route("/update/version", FaultyAnswer(TTestResponse::Fault::Silence));
  Text result;
  const double seconds = SecondsWithin(PROBE_BOUND, [&] { result = ProbeServer(); }, [&] { server.Stop(); });
  EXPECT_EQ(result, u"Timeout was reached");
  EXPECT_GE(seconds, PROBE_TIMEOUT_SECONDS - 1);
}

// Without a connect time-out the system's own retries of an unanswered
// connection request take about two minutes. Past the bound the port is
// closed: the next retry is refused.
TEST_F(RequestsTest, ConnectionThatIsNeverSetUpFailsAfterFifteenSeconds) {
  std::optional<TUnansweredPort> unanswered(std::in_place);
  const Text url = Ascii("http://127.0.0.1:" + std::to_string(unanswered->Port()) + "/update/version");
  CURLcode code = CURLE_OK;
  Text body = u"-";
  const double seconds =
      SecondsWithin(CONNECT_BOUND, [&] { body = RequestText(url, &code); }, [&] { unanswered.reset(); });
  EXPECT_EQ(body, u"");
  EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(seconds, CONNECT_TIMEOUT_SECONDS - 1);
}

// What the server receives for values that hold blanks, line breaks, "#",
// "%", "&" or "+": the escaped bytes, which decode back to the value. Other
// bytes of the query, those above 7F included, arrive as they are.
TEST_F(RequestsTest, TheServerReceivesTheValueAsLibcurlSendsIt) {
  struct TCase {
    Text value;
    std::string target;
    CURLcode code;
  };
  const std::string path = "/update/getfile?version=";
  const std::vector<TCase> cases = {
      {u"1.2.3", path + "1.2.3", CURLE_OK},
      {u"a&b=c/d%20e+f", path + "a%26b=c/d%2520e%2Bf", CURLE_OK},
      {u"1.2#part", path + "1.2%23part", CURLE_OK},
      {u"\u00E9\u00FF", path + "\xE9\xFF", CURLE_OK},
      {u"\u0141", path + "A", CURLE_OK},  // only the low eight bits of a character are sent
      {u"1 2", path + "1%202", CURLE_OK},
      {u"1.2.3\n", path + "1.2.3%0A", CURLE_OK},
      {u"1.2.3\r\n", path + "1.2.3%0D%0A", CURLE_OK},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    const std::size_t before = server.Targets().size();
    CURLcode code = CURLE_OK;
    RequestText(BuildUrl(serverHost, serverPort, u"/update/getfile?version=", c.value), &code);
    EXPECT_EQ(code, c.code);
    const std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), c.target);
  }
}

// The limits each kind of request sets: every one fails after a 15 s
// connect time-out or a minute below 1 KiB a second; the probe gets 15 s in
// all, the version text, the document and its signature five minutes in all
// (a server dripping just above the floor kept a 16 MiB document going for
// hours); a download (libraries, runtime) may take as long as it keeps that
// pace.
TEST_F(RequestsTest, EachRequestGetsItsTimeLimits) {
  server.Route("/update/version", Answer("7"));
  server.Route("/update/getfile?version=7", Answer("<v><date>d</date></v>"));
  const std::vector<TLimitOption> floor = {
      {CURLOPT_CONNECTTIMEOUT, 15}, {CURLOPT_LOW_SPEED_LIMIT, 1024}, {CURLOPT_LOW_SPEED_TIME, 60}};
  struct TCase {
    const char* name;
    std::function<void()> request;
    std::vector<TLimitOption> limits;
  };
  const std::vector<TCase> cases = {
      {"probe", [] { ProbeServer(); }, Concat(floor, {{CURLOPT_TIMEOUT, 15}})},
      {"version text", [] { GetLatestVersion(); }, Concat(floor, {{CURLOPT_TIMEOUT, 300}})},
      {"version text and document",
       [] { xmlFreeDoc(GetVersionDocument()); },
       Concat(Concat(floor, {{CURLOPT_TIMEOUT, 300}}), Concat(floor, {{CURLOPT_TIMEOUT, 300}}))},
      {"signature",
       [] {
         config.releaseKeys = {u"a key"};
         try {
           VerifyReleaseSignature(u"7", "<v><date>d</date></v>");
         } catch (const TProgramEnded&) {
         }
         config.releaseKeys.clear();
       },
       Concat(floor, {{CURLOPT_TIMEOUT, 300}})},
      {"download", [] { ReleaseTransferHandle(CreateTransferHandle()); }, floor},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLimitOptions();
    c.request();
    EXPECT_EQ(TakeLimitOptions(), c.limits);
  }
}

TEST_F(RequestsTest, ProbeReportsLibcurlsTextAndLogsNothing) {
  struct TCase {
    const char* name;
    TTestResponse response;
    Text result;
  };
  const std::vector<TCase> cases = {
      {"answer", Answer("1.2.3"), u"No error"},
      {"not found page", Answer("<html><body>Not Found</body></html>", 404), u"No error"},
      {"server error", Answer("", 500), u"No error"},
      {"redirected", Redirect(302, "/elsewhere"), u"No error"},
      {"cut short", FaultyAnswer(TTestResponse::Fault::CutBody, "1.2.3", 2), u"Transferred a partial file"},
      {"no answer", FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), u"Server returned nothing (no headers, no data)"},
  };
  // The probe reads config; the other requests' globals point elsewhere.
  PointAt(serverHost, serverPort, UnusedPort());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("/update/version", c.response);
    const std::size_t before = server.Targets().size();
    EXPECT_EQ(ProbeServer(), c.result);
    ASSERT_GT(server.Targets().size(), before);
    EXPECT_EQ(server.Targets()[before], "/update/version");
  }
  EXPECT_TRUE(LogLines().empty());
}

// With secure on, every URL is https and a handle speaks nothing else: a
// plain URL, as a redirect would give, is refused before anything is sent.
// (The handshakes are tested against nginx's TLS with the real program.)
TEST_F(RequestsTest, WithSecureOnNothingIsEverFetchedOverPlainHttp) {
  server.Route("/update/version", Answer("1.2.3"));
  server.Route("/update/getfile?name=/lib/a.jar", Answer("jar"));
  config.secure = true;
  EXPECT_EQ(BuildUrl(u"srv01", u"8443", u"/update/getfile?version=", u"1 2"),
            u"https://srv01:8443/update/getfile?version=1%202");

  CURLcode code = CURLE_OK;
  EXPECT_EQ(RequestBody(Url("/update/version"), &code), "");
  EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL);
  TDownloadSink sink(std::int64_t{1} << 40, false);
  ASSERT_TRUE(sink.Open(u"a.jar"));
  CURL* handle = CreateTransferHandle();
  EXPECT_EQ(DownloadToSink(handle, Url("/update/getfile?name=/lib/a.jar"), sink), CURLE_UNSUPPORTED_PROTOCOL);
  ReleaseTransferHandle(handle);
  sink.Close();
  EXPECT_EQ(folder->ReadFile("a.jar"), "");
  EXPECT_TRUE(server.Targets().empty());

  // The same configuration with secure off: plain http, as always.
  config.secure = false;
  EXPECT_EQ(ProbeServer(), u"No error");
  EXPECT_EQ(GetLatestVersion(), u"1.2.3");
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/update/version", "/update/version"}));
}

TEST_F(RequestsTest, ProbeOfUnreachableOrMalformedAddressesFails) {
  struct TCase {
    Text host;
    Text port;
    Text result;
  };
  const Text port = ToText(server.Port());
  const std::vector<TCase> cases = {
      {u"127.0.0.1", ToText(UnusedPort()), u"Couldn't connect to server"},
      {u" 127.0.0.1 ", port, u"URL using bad/illegal format or missing URL"},
      {u"127.0.0.1", port + u" ", u"URL using bad/illegal format or missing URL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.host + u":" + c.port));
    config.host = c.host;
    config.port = c.port;
    EXPECT_EQ(ProbeServer(), c.result);
  }
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RequestsTest, LatestVersionIsLoggedAndReturnedUnchanged) {
  struct TCase {
    const char* name;
    TTestResponse response;
    Text version;
    std::vector<std::string> logLines;
  };
  const std::string page = "<html><body>Not Found</body></html>";
  TTestResponse oversized;
  oversized.generatedSize = MAX_TEXT_ANSWER_BYTES + 1;
  const std::vector<TCase> cases = {
      {"plain", Answer("1.2.3"), u"1.2.3",
       {"Info: Getting latest server version...", "Info: Version: 1.2.3"}},
      {"blanks and line break kept", Answer(" 1.2.3\r\n"), u" 1.2.3\r\n",
       {"Info: Getting latest server version...", "Info: Version:  1.2.3", ""}},
      {"not found page", Answer(page, 404), Ascii(page),
       {"Info: Getting latest server version...", "Info: Version: " + page}},
      // A transfer that did not complete gives no version: "1.1" of "1.10"
      // would install an older release.
      {"cut short", FaultyAnswer(TTestResponse::Fault::CutBody, "1.10", 3), u"",
       {"Info: Getting latest server version...", "Info: Version: "}},
      {"no answer", FaultyAnswer(TTestResponse::Fault::CloseNoAnswer), u"",
       {"Info: Getting latest server version...", "Info: Version: "}},
      {"over 16 MiB", oversized, u"", {"Info: Getting latest server version...", "Info: Version: "}},
  };
  // GetLatestVersion reads serverHost and serverPort, not config.
  PointAt(config.host, config.port, UnusedPort());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("/update/version", c.response);
    const std::size_t logged = LogLines().size();
    EXPECT_EQ(GetLatestVersion(), c.version);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), c.logLines);
    EXPECT_EQ(server.Targets().back(), "/update/version");
  }
}

// A cache between the launcher and the server must ask the server again for
// the answers that change with a release: the probe and the version text
// say so; the document (named by its version) does not.
TEST_F(RequestsTest, ProbeAndVersionTextAskCachesToRevalidate) {
  server.Route("/update/version", Answer("1.2.3"));
  server.Route("/update/getfile?version=1.2.3", Answer("<version/>"));
  PointAt(config.host, config.port, server.Port());
  PointAt(serverHost, serverPort, server.Port());
  EXPECT_EQ(ProbeServer(), u"No error");
  EXPECT_EQ(GetLatestVersion(), u"1.2.3");
  RequestText(Url("/update/getfile?version=1.2.3"), nullptr, TTimeLimit::TextAnswer);
  const std::vector<std::string> heads = server.Heads();
  ASSERT_EQ(heads.size(), 3u);
  const auto revalidates = [](const std::string& head) {
    return head.find("\r\nCache-Control: no-cache\r\n") != std::string::npos || head.ends_with("\r\nCache-Control: no-cache");
  };
  EXPECT_TRUE(revalidates(heads[0])) << heads[0];
  EXPECT_TRUE(revalidates(heads[1])) << heads[1];
  EXPECT_EQ(heads[2].find("Cache-Control"), std::string::npos) << heads[2];
}

TEST_F(RequestsTest, LatestVersionWithoutServerIsEmpty) {
  PointAt(serverHost, serverPort, UnusedPort());
  EXPECT_EQ(GetLatestVersion(), u"");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: Getting latest server version...", "Info: Version: "}));
}

TEST_F(RequestsTest, HandleThatCannotBeCreatedFailsLikeATransfer) {
  failHandleCreation = true;
  CURLcode code = CURLE_OK;
  EXPECT_EQ(RequestText(Url("/update/version"), &code), u"");
  EXPECT_EQ(code, CURLE_FAILED_INIT);
  EXPECT_EQ(ProbeServer(), u"Failed initialization");
  EXPECT_EQ(GetLatestVersion(), u"");
  EXPECT_EQ(CreateTransferHandle(), nullptr);

  {
    TDownloadSink sink(1000, true);
    ASSERT_TRUE(sink.Open(u"download.bin"));
    EXPECT_EQ(DownloadToSink(nullptr, Url("/update/version"), sink), CURLE_FAILED_INIT);
  }
  EXPECT_EQ(std::filesystem::file_size("download.bin"), 0u);

  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Info: Getting latest server version...", "Info: Version: "}));
}

// A warm start's three requests (the probe on the main thread, the version
// text and the document on the worker) each get a fresh handle but one
// kept-alive connection; a server that closes it after each answer costs a
// new connection per request, and every answer still arrives.
TEST_F(RequestsTest, WarmStartRequestsShareOneKeptAliveConnection) {
  struct TCase {
    const char* name;
    TTestResponse::Fault fault;
    int connections;
  };
  const std::vector<TCase> cases = {
      {"kept alive", TTestResponse::Fault::None, 1},
      {"closed after each answer", TTestResponse::Fault::CloseAfter, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestServer warm;
    PointAt(config.host, config.port, warm.Port());
    PointAt(serverHost, serverPort, warm.Port());
    warm.Route("/update/version", FaultyAnswer(c.fault, "7"));
    warm.Route("/update/getfile?version=7", FaultyAnswer(c.fault, "<v><date>d</date></v>"));
    EXPECT_EQ(ProbeServer(), u"No error");
    xmlDocPtr document = std::async(std::launch::async, GetVersionDocument).get();
    EXPECT_NE(document, nullptr);
    xmlFreeDoc(document);
    EXPECT_EQ(warm.Targets(),
              (std::vector<std::string>{"/update/version", "/update/version", "/update/getfile?version=7"}));
    EXPECT_EQ(warm.ConnectionCount(), c.connections);
  }
}

class FileSinkTest : public RequestsTest {
 protected:
  // Downloads into a fresh file, with no bound that matters, and returns its content.
  std::string Download(CURL* handle, const std::string& target, CURLcode* code = nullptr,
                       TProgressCallback progress = nullptr, void* progressData = nullptr) {
    TDownloadSink sink(std::int64_t{1} << 40, false);
    EXPECT_TRUE(sink.Open(u"download.bin"));
    const CURLcode result = DownloadToSink(handle, Url(target), sink, progress, progressData);
    sink.Close();
    if (code) *code = result;
    return folder->ReadFile("download.bin");
  }
};

TEST_F(FileSinkTest, StreamsTheWholeBodyIntoTheFile) {
  TTestResponse large;
  large.generatedSize = 1000003;
  TTestResponse chunkedLarge = large;
  chunkedLarge.chunked = true;
  server.Route("/large", large);
  server.Route("/chunked", chunkedLarge);
  server.Route("/moved", Redirect(302, "/bytes"));
  server.Route("/bytes", Answer(AllBytesFrom80() + std::string("\0\r\n", 3), 404));

  std::string expectedLarge;
  for (std::size_t i = 0; i < large.generatedSize; ++i) expectedLarge += static_cast<char>('a' + i % 26);

  // One handle serves several downloads, as in a pass over the libraries.
  CURL* handle = CreateTransferHandle();
  ASSERT_NE(handle, nullptr);
  CURLcode code = CURLE_FAILED_INIT;
  EXPECT_TRUE(Download(handle, "/large", &code) == expectedLarge);
  EXPECT_EQ(code, CURLE_OK);
  EXPECT_TRUE(Download(handle, "/chunked", &code) == expectedLarge);
  EXPECT_EQ(code, CURLE_OK);
  EXPECT_EQ(Download(handle, "/moved", &code), AllBytesFrom80() + std::string("\0\r\n", 3));
  EXPECT_EQ(code, CURLE_OK);
  ReleaseTransferHandle(handle);
  // The handle kept its connection alive between the downloads.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(FileSinkTest, CutAnswerLeavesAShortFile) {
  server.Route("/cut", FaultyAnswer(TTestResponse::Fault::CutBody, "0123456789", 6));
  CURL* handle = CreateTransferHandle();
  CURLcode code = CURLE_OK;
  EXPECT_EQ(Download(handle, "/cut", &code), "012345");
  EXPECT_EQ(code, CURLE_PARTIAL_FILE);
  ReleaseTransferHandle(handle);
}

// A transfer slower than 1 KiB a second for a minute fails, whether the
// server falls silent or drips (libcurl averages the speed, so with a floor
// of one byte a second two bytes a second went on for hours); one just above
// the floor goes on to its end. The cases run side by side, each on its own
// handle and file, so the test takes a little over a minute in all.
TEST_F(FileSinkTest, DownloadBelowTheFloorFailsAfterAMinute) {
  struct TCase {
    const char* name;
    TTestResponse response;
    CURLcode code;
    double atLeast, below;  // seconds
  };
  const double limit = LOW_SPEED_TIME_SECONDS;
  const std::vector<TCase> cases = {
      {"silent after four bytes", FaultyAnswer(TTestResponse::Fault::Stall, "0123456789", 4), CURLE_OPERATION_TIMEDOUT,
       limit - 1, limit + 15},
      // Would end after 100 s.
      {"dripping 512 bytes a second", Dripping(512 * 100, 512), CURLE_OPERATION_TIMEDOUT, limit - 1, limit + 15},
      {"dripping 2 KiB a second", Dripping(2048 * 65, 2048), CURLE_OK, 64, 64 + 15},
  };
  struct TOutcome {
    CURLcode code = CURLE_OK;
    double seconds = 0;
    std::string written;
  };
  std::vector<TOutcome> outcomes(cases.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string target = "/slow/" + std::to_string(i);
    server.Route(target, cases[i].response);
    runs.emplace_back([this, target, name = "slow-" + std::to_string(i) + ".bin", &outcome = outcomes[i]] {
      TDownloadSink sink(std::int64_t{1} << 40, false);
      EXPECT_TRUE(sink.Open(FromUtf8(name)));
      CURL* handle = CreateTransferHandle();
      outcome.seconds = SecondsFor([&] { outcome.code = DownloadToSink(handle, Url(target), sink); });
      ReleaseTransferHandle(handle);
      sink.Close();
      outcome.written = folder->ReadFile(name);
    });
  }
  // Within a fixed bound, not one taken from the floor's own time: a raised
  // limit fails here instead of running on.
  SecondsWithin(STALL_BOUND, [&] { for (std::thread& run : runs) run.join(); }, [&] { server.Stop(); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].code, cases[i].code);
    EXPECT_GE(outcomes[i].seconds, cases[i].atLeast);
    EXPECT_LT(outcomes[i].seconds, cases[i].below);
  }
  // What arrived stays in the file.
  EXPECT_EQ(outcomes[0].written, "0123");
  EXPECT_GT(outcomes[1].written.size(), 512u * (LOW_SPEED_TIME_SECONDS - 2));
  EXPECT_EQ(outcomes[2].written.size(), 2048u * 65);
}

// A redirect loop on a library download ends like any other failed one.
TEST_F(FileSinkTest, RedirectLoopEndsTheDownloadWithNothingWritten) {
  server.Route("/loop.jar", Redirect(302, "/loop.jar"));
  CURL* handle = CreateTransferHandle();
  CURLcode code = CURLE_OK;
  EXPECT_EQ(Download(handle, "/loop.jar", &code), "");
  EXPECT_EQ(code, CURLE_TOO_MANY_REDIRECTS);
  ReleaseTransferHandle(handle);
  EXPECT_EQ(server.Targets().size(), static_cast<std::size_t>(MAX_REDIRECTS + 1));
}

// A full disk: the chunk is reported as not consumed and the transfer ends.
TEST_F(FileSinkTest, ChunkThatCannotBeWrittenEndsTheTransfer) {
  TTestResponse large;
  large.generatedSize = 4 * 1024 * 1024;
  server.Route("/large", large);
  CURLcode code = CURLE_OK;
  {
    const std::shared_ptr<void> fullDisk = LimitFileSize(1024 * 1024);
    if (!fullDisk) GTEST_SKIP() << "no limit on file writes here";
    CURL* handle = CreateTransferHandle();
    Download(handle, "/large", &code);
    ReleaseTransferHandle(handle);
  }
  EXPECT_EQ(code, CURLE_WRITE_ERROR);
  EXPECT_LE(std::filesystem::file_size("download.bin"), 1024u * 1024u);
}

std::string GeneratedBytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

// The body may not pass the sink's bound: an announced length past it
// refuses the body before its first byte, a body without one is stopped by
// the count, and an endless one ends at once. A body of exactly the bound
// comes whole. The digest is that of the bytes written.
TEST_F(FileSinkTest, BodyStopsOncePastTheBoundAndTheDigestIsOfTheBytesWritten) {
  struct TCase {
    const char* id;
    std::uint64_t size;
    bool chunked;
    std::int64_t bound;
    CURLcode code;
  };
  const TCase cases[] = {
      {"announced, exactly the bound", 100000, false, 100000, CURLE_OK},
      {"chunked, exactly the bound", 100000, true, 100000, CURLE_OK},
      {"announced, one byte more", 100001, false, 100000, CURLE_FILESIZE_EXCEEDED},
      {"chunked, one byte more", 100001, true, 100000, CURLE_WRITE_ERROR},
      {"chunked and endless", std::uint64_t{1} << 50, true, 2504, CURLE_WRITE_ERROR},
      {"announced, nothing allowed", 1, false, 0, CURLE_WRITE_ERROR},
  };
  CURL* handle = CreateTransferHandle();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.id);
    TTestResponse answer;
    answer.generatedSize = c.size;
    answer.chunked = c.chunked;
    server.Route("/body", answer);
    TDownloadSink sink(c.bound, true);
    ASSERT_TRUE(sink.Open(u"download.bin"));
    EXPECT_EQ(DownloadToSink(handle, Url("/body"), sink), c.code);
    sink.Close();
    const std::string written = folder->ReadFile("download.bin");
    EXPECT_LE(written.size(), static_cast<std::size_t>(c.bound));
    EXPECT_TRUE(written == GeneratedBytes(written.size()));
    EXPECT_EQ(Sha256Hex(sink.Finish()), Sha256Hex(*Sha256OfFile(u"download.bin")));
    if (c.code == CURLE_OK) {
      EXPECT_FALSE(sink.Overflowed());
      EXPECT_EQ(written.size(), c.size);
      EXPECT_EQ(sink.Received(), c.bound);
    } else {
      EXPECT_TRUE(sink.Overflowed());
      EXPECT_GT(sink.Received(), c.bound);
      // An announced length is shown as it was announced.
      if (!c.chunked) {
        EXPECT_EQ(sink.Received(), static_cast<std::int64_t>(c.size));
      }
      // The endless body ended within a few receive buffers.
      EXPECT_LT(sink.Received(), c.bound + 4 * RECEIVE_BUFFER_SIZE);
    }
  }
  ReleaseTransferHandle(handle);
}

struct TProgressLog {
  std::vector<std::pair<curl_off_t, curl_off_t>> calls;  // expected total, downloaded
  bool abort = false;
};

int RecordProgress(void* data, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* log = static_cast<TProgressLog*>(data);
  log->calls.push_back({downloadTotal, downloaded});
  return log->abort ? 1 : 0;
}

TEST_F(FileSinkTest, ProgressCallbackSeesTheTransferAndCanStopIt) {
  TTestResponse large;
  large.generatedSize = 2 * 1024 * 1024;
  server.Route("/archive.zip", large);

  TProgressLog progress;
  CURL* handle = CreateTransferHandle();
  CURLcode code = CURLE_FAILED_INIT;
  EXPECT_EQ(Download(handle, "/archive.zip", &code, RecordProgress, &progress).size(), large.generatedSize);
  EXPECT_EQ(code, CURLE_OK);
  ReleaseTransferHandle(handle);
  ASSERT_FALSE(progress.calls.empty());
  const auto size = static_cast<curl_off_t>(large.generatedSize);
  EXPECT_EQ(progress.calls.back(), std::make_pair(size, size));
  for (std::size_t i = 1; i < progress.calls.size(); ++i)
    EXPECT_LE(progress.calls[i - 1].second, progress.calls[i].second);

  TProgressLog stopping;
  stopping.abort = true;
  handle = CreateTransferHandle();
  Download(handle, "/archive.zip", &code, RecordProgress, &stopping);
  EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(stopping.calls.size(), 1u);
  ReleaseTransferHandle(handle);
}

}  // namespace
