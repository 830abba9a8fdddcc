#include "launcher/transfer/proxy.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/transfer/download_sink.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "logging/logger.h"
#include "platform/system_proxy.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/system_kind.h"

namespace {

// A forwarding proxy on 127.0.0.1: the request line's absolute URL is fetched
// from the server it names and the answer handed back, or every request is
// turned away with a 407.
class TForwardingProxy {
 public:
  TForwardingProxy() {
    _server.SetHandler([this](const std::string& target) {
      if (refuse) return Answer("<html>Proxy authentication required</html>", 407);
      std::string body;
      long status = 0;
      CURL* handle = curl_easy_init();
      curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
      curl_easy_setopt(handle, CURLOPT_PROXY, "");
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* sink) {
        static_cast<std::string*>(sink)->append(data, n);
        return n;
      });
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
      const CURLcode code = curl_easy_perform(handle);
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(handle);
      return code == CURLE_OK ? Answer(body, static_cast<int>(status)) : Answer("bad gateway", 502);
    });
  }
  Text Url(const std::string& credentials = "") const {
    return FromUtf8("http://" + credentials + "127.0.0.1:" + std::to_string(_server.Port()));
  }
  std::vector<std::string> Targets() const { return _server.Targets(); }

  bool refuse = false;

 private:
  THttpTestServer _server;
};

class ProxyTest : public TLauncherTest {
 protected:
  void SetUp() override {
    TLauncherTest::SetUp();
    InitRequests();
    AttachLog(7);
    UseServer(server);
    config.host = serverHost;
    config.port = serverPort;
    server.Route("/update/version", Answer("1.0"));
    server.Route("/update/getfile?name=/lib/a.jar", Answer("jar bytes"));
  }

  std::string Target(const std::string& path) const { return server.BaseUrl() + path; }

  THttpTestServer server;
  TForwardingProxy proxy;
};

TEST(WithoutCredentialsTest, TheLogNeverShowsAUserOrPassword) {
  const std::vector<std::pair<Text, Text>> cases = {
      {u"http://proxy.example:3128", u"http://proxy.example:3128"},
      {u"http://user:secret@proxy.example:3128", u"http://proxy.example:3128"},
      {u"user:p@ss@proxy.example:3128", u"proxy.example:3128"},
      {u"socks5h://only-user@10.0.0.1:1080/", u"socks5h://10.0.0.1:1080/"},
      // Raw reserved characters in a password: the last "@" ends it.
      {u"http://alice:pa/S3cret@127.0.0.1:3128", u"http://127.0.0.1:3128"},
      {u"http://alice:pa#S3cret@127.0.0.1:3128/", u"http://127.0.0.1:3128/"},
      {u"http://alice:pa?S3cret@127.0.0.1:3128", u"http://127.0.0.1:3128"},
      {u"http://alice:pa@S3cret@127.0.0.1:3128", u"http://127.0.0.1:3128"},
      {u"http://alice:pa%2FS3cret%40@127.0.0.1:3128", u"http://127.0.0.1:3128"},
      {u"http://alice:pa:S3cret@[::1]:3128", u"http://[::1]:3128"},
      {u"alice:pa/S3cret@127.0.0.1:3128", u"127.0.0.1:3128"},
      // A "://" in a password starts no authority.
      {u"alice:pa://S3cret@127.0.0.1:3128", u"127.0.0.1:3128"},
      // Whatever stands before an "@" may be a user and password, even
      // where libcurl would read a path.
      {u"http://proxy.example:3128/a@b", u"http://b"},
      {u"proxy.example:3128", u"proxy.example:3128"},
      {u"http://[::1]:3128", u"http://[::1]:3128"},
      {u"", u""},
  };
  for (const auto& [proxy, shown] : cases) EXPECT_EQ(WithoutCredentials(proxy), shown) << ToUtf8(proxy);
}

// The proxy line, from config.xml or from http_proxy, at every log level:
// no piece of a user name or password reaches bootstrap.log, however the
// URL is written. Handles are only given the proxy, never used, so no
// address but 127.0.0.1 is ever contacted.
TEST_F(ProxyTest, NoPieceOfAProxyPasswordReachesTheLogAtAnyLevel) {
  // Each password is made of pieces found nowhere else in the log.
  const std::vector<std::string> forms = {
      "http://qzuser:Kx7q/Wv9z@127.0.0.1:3128",   "http://qzuser:Kx7q#Wv9z@127.0.0.1:3128/",
      "http://qzuser:Kx7q?Wv9z@127.0.0.1:3128",   "http://qzuser:Kx7q@Wv9z@127.0.0.1:3128",
      "http://qzuser:Kx7q%2FWv9z%3F@127.0.0.1:3128", "http://qzuser:Kx7q:Wv9z@[::1]:3128",
      "qzuser:Kx7q/Wv9z@127.0.0.1:3128",          "socks5h://qzuser@127.0.0.1:1080",
      "qzuser:Kx7q://Wv9z@127.0.0.1:3128",
  };
  // config.xml's proxy, and on Linux http_proxy.
  const std::vector<bool> SOURCES = ON_WINDOWS ? std::vector<bool>{false} : std::vector<bool>{false, true};
  const Text url = BuildUrl(serverHost, serverPort, u"/update/version");
  TLogger::GetInstance().Close();
  for (int level = 0; level <= 7; ++level) {
    SCOPED_TRACE(level);
    std::filesystem::remove(folder->Path() / "bootstrap.log");
    AttachLog(level);
    for (const bool fromEnvironment : SOURCES) {
      for (const std::string& form : forms) {
        config.proxy = fromEnvironment ? Text() : FromUtf8(form);
#ifndef _WIN32
        if (fromEnvironment) setenv("http_proxy", form.c_str(), 1);
#endif
        CURL* handle = curl_easy_init();
        UseProxy(handle, url);
        curl_easy_cleanup(handle);
#ifndef _WIN32
        unsetenv("http_proxy");
#endif
      }
    }
    TLogger::GetInstance().Close();
    const std::string log = folder->ReadFile("bootstrap.log");
    for (const char* piece : {"qzuser", "Kx7q", "Wv9z"}) EXPECT_EQ(log.find(piece), std::string::npos) << log;
    const TLines lines = LogLines();
    const auto shown = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.starts_with("Debug: Proxy: "); });
    EXPECT_EQ(shown, level == 7 ? static_cast<std::ptrdiff_t>(SOURCES.size() * forms.size()) : 0) << log;
  }
}

TEST(UrlHostTest, TheHostWithoutUserPortOrPath) {
  EXPECT_EQ(UrlHost(u"http://srv01:8080/update/version"), u"srv01");
  EXPECT_EQ(UrlHost(u"http://u:p@srv01.corp.example/x?y=http://z"), u"srv01.corp.example");
  EXPECT_EQ(UrlHost(u"http://[::1]:8080/"), u"::1");
  EXPECT_EQ(UrlHost(u"http://127.0.0.1"), u"127.0.0.1");
}

TEST_F(ProxyTest, TheConfiguredProxyCarriesEveryRequestAndIsLoggedOnceWithoutItsPassword) {
  config.proxy = proxy.Url("ondaro:s3cret@");

  EXPECT_EQ(ProbeServer(), u"No error");
  EXPECT_EQ(GetLatestVersion(), u"1.0");
  CURL* handle = CreateTransferHandle();
  TDownloadSink sink(std::int64_t{1} << 40, false);
  ASSERT_TRUE(sink.Open(u"a.jar"));
  EXPECT_EQ(DownloadToSink(handle, BuildUrl(serverHost, serverPort, u"/update/getfile?name=/lib/", u"a.jar"), sink),
            CURLE_OK);
  sink.Close();
  ReleaseTransferHandle(handle);

  EXPECT_EQ(folder->ReadFile("a.jar"), "jar bytes");
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{Target("/update/version"), Target("/update/version"),
                                                       Target("/update/getfile?name=/lib/a.jar")}));
  EXPECT_EQ(LogLines(), (TLines{"Debug: Proxy: " + ToUtf8(proxy.Url()), "Info: Getting latest server version...",
                                "Info: Version: 1.0"}));
}

TEST_F(ProxyTest, A407FromTheProxyFailsTheTransferAndReachesNoServer) {
  config.proxy = proxy.Url();
  proxy.refuse = true;

  CURLcode code = CURLE_OK;
  EXPECT_EQ(RequestBody(BuildUrl(serverHost, serverPort, u"/update/version"), &code), "");
  EXPECT_EQ(code, CURLE_PROXY);
  EXPECT_EQ(ProbeServer(), FromUtf8(curl_easy_strerror(CURLE_PROXY)));
  EXPECT_EQ(GetLatestVersion(), u"");
  EXPECT_TRUE(server.Targets().empty());
  EXPECT_EQ(proxy.Targets().size(), 3u);
}

TEST_F(ProxyTest, WithoutAConfiguredProxyOrUserSettingsRequestsGoStraightToTheServer) {
  EXPECT_EQ(ProbeServer(), u"No error");
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/update/version"});
  EXPECT_TRUE(proxy.Targets().empty());
  EXPECT_EQ(LogLines(), TLines{});
}

#ifndef _WIN32
// libcurl's usual variables, and config.xml's proxy over them.
TEST_F(ProxyTest, TheEnvironmentsProxyServesUnlessExcludedAndTheConfiguredOneWins) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string forwarding = ToUtf8(proxy.Url());
  struct TCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    std::string configured;
    bool throughProxy;
  };
  const std::vector<TCase> cases = {
      {"http_proxy", {{"http_proxy", forwarding}}, "", true},
      {"all_proxy", {{"all_proxy", forwarding}}, "", true},
      {"ALL_PROXY", {{"ALL_PROXY", forwarding}}, "", true},
      {"HTTP_PROXY is not read for http", {{"HTTP_PROXY", dead}}, "", false},
      {"no_proxy names the host", {{"http_proxy", dead}, {"no_proxy", "example.com, 127.0.0.1"}}, "", false},
      {"NO_PROXY is every host", {{"http_proxy", dead}, {"NO_PROXY", "*"}}, "", false},
      {"config.xml wins", {{"http_proxy", dead}}, forwarding, true},
      {"config.xml wins over no_proxy", {{"http_proxy", dead}, {"no_proxy", "*"}}, forwarding, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.environment) setenv(name, value.c_str(), 1);
    config.proxy = FromUtf8(c.configured);
    const std::size_t before = proxy.Targets().size();

    EXPECT_EQ(ProbeServer(), u"No error");

    EXPECT_EQ(proxy.Targets().size(), before + (c.throughProxy ? 1 : 0));
    for (const auto& [name, value] : c.environment) unsetenv(name);
  }
}

// Which way the curl tool sends a request for http://<host>/x with the
// environment's http_proxy and no_proxy: true when direct. Every connection,
// direct or not, goes to the recording server on 127.0.0.1 (--connect-to),
// which sees the path alone when direct and the proxy's request (a tunnel
// to it) otherwise; no name is ever looked up.
bool CurlGoesDirect(const THttpTestServer& recorder, const std::string& host, const std::string& noProxy) {
  const std::size_t before = recorder.Targets().size();
  const std::string port = std::to_string(recorder.Port());
  const std::string proxyVariable = "http_proxy=http://127.0.0.1:" + port;
  const std::string noProxyVariable = "no_proxy=" + noProxy;
  const std::string path = std::string("PATH=") + std::getenv("PATH");
  char* environment[] = {const_cast<char*>(path.c_str()), const_cast<char*>(proxyVariable.c_str()),
                         const_cast<char*>(noProxyVariable.c_str()), nullptr};
  const std::string connectTo = "::127.0.0.1:" + port;
  const std::string url = "http://" + host + "/x";
  const char* arguments[] = {"curl", "-s", "-o", "/dev/null", "--max-time", "5", "--connect-to",
                             connectTo.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(arguments), environment), 0)
      << "the curl tool (Debian's package curl) is needed";
  int status = 0;
  for (int wait = 0; pid > 0 && waitpid(pid, &status, WNOHANG) == 0; ++wait) {
    if (wait == 4000) {  // 20 s
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "curl did not end";
      break;
    }
    usleep(5000);
  }
  const std::vector<std::string> targets = recorder.Targets();
  EXPECT_EQ(targets.size(), before + 1);
  return targets.size() == before + 1 && targets.back() == "/x";
}

// no_proxy as libcurl reads it, entry for entry beside the curl tool.
TEST(SystemProxyPosixTest, NoProxyMeansWhatItMeansToTheCurlTool) {
  struct TCase {
    const char* host;
    const char* noProxy;
    bool direct;
  };
  const TCase cases[] = {
      // Names: the host itself and the hosts below it, in any letter case.
      {"srv.corp.example", "corp.example", true},
      {"notcorp.example", "corp.example", false},
      {"corp.example", ".corp.example", true},
      {"SRV.Corp.Example", "corp.example", true},
      {"srv.corp.example", "corp.example.", true},
      {"srv.corp.example.", "corp.example", true},
      {"srv.corp.example", "xsrv.corp.example", false},
      {"srv.corp.example", "..corp.example", false},
      {"srv.corp.example", ".", false},
      {"srv.corp.example", "*.corp.example", false},
      {"corp.example", "corp.example/8", false},
      // Lists: commas and blanks both separate; "*" counts only alone.
      {"srv.corp.example", " a.example , corp.example ", true},
      {"srv.corp.example", "a.example corp.example", true},
      {"srv.corp.example", "a.example\tcorp.example", true},
      {"srv.corp.example", "a.example,,corp.example,", true},
      {"srv.corp.example", "*", true},
      {"srv.corp.example", "a.example,*", false},
      {"srv.corp.example", " * ", false},
      {"srv.corp.example", "", false},
      // IPv4 addresses: the address or a network, never a suffix of digits.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.0.0.1", "127.0.0.0/31", true},
      {"127.0.0.1", "127.0.0.2/31", false},
      {"127.0.0.1", "127.0.0.1/32", true},
      {"127.0.0.1", "127.0.0.1/0", true},
      {"127.0.0.1", "127.0.0.0/0", false},
      {"127.0.0.1", "127.0.0.1/33", false},
      {"127.0.0.1", "127.0.0.1/-1", false},
      {"127.0.0.1", "127.0.0.1/abc", true},
      {"127.0.0.1", "10.0.0.0/8", false},
      {"127.0.0.1", ".0.0.1", false},
      {"127.0.0.1", "0.0.1", false},
      {"127.0.0.1", "127.0.0.1:8080", false},
      {"127.0.0.1", "127.000.000.001", false},
      {"127.0.0.1", "127.0.0.1.", false},
      {"127.1", "127.0.0.0/8", true},
      {"2130706433", "127.0.0.0/8", true},
      // A dotted host that is no address is a name.
      {"127.0.0.1.", "127.0.0.1", true},
      {"127.0.0.1.", "127.0.0.0/8", false},
      // IPv6 addresses: by name, in their shortest form.
      {"[::1]", "::1", true},
      {"[0:0::1]", "::1", true},
      {"[FE80::1]", "fe80::1", true},
      {"[fe80::1%25eth0]", "fe80::1", true},
      {"[::1]", "0:0:0:0:0:0:0:1", false},
      {"[::1]", "::1/128", false},
      {"[fe80::1]", "fe80::/10", false},
      {"[::1]", "[::1]", false},
  };
  const THttpTestServer recorder;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(UnusedPort());
  setenv("http_proxy", proxy.c_str(), 1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " with no_proxy=\"" + c.noProxy + "\"");
    setenv("no_proxy", c.noProxy, 1);
    EXPECT_EQ(CurlGoesDirect(recorder, c.host, c.noProxy), c.direct) << "the curl tool";
    EXPECT_EQ(SystemProxyFor(u"http://" + FromUtf8(c.host) + u"/x", PROXY_LOOKUP_LIMIT).empty(), c.direct) << "the launcher";
  }
  unsetenv("no_proxy");
  unsetenv("http_proxy");
}

// With secure on the URLs are https, for which libcurl's convention is
// https_proxy (either case), not http_proxy.
TEST(SystemProxyPosixTest, AnHttpsUrlTakesTheHttpsProxyThenAllProxy) {
  struct TCase {
    std::vector<std::pair<const char*, const char*>> environment;
    Text url, proxy;
  };
  const std::vector<TCase> cases = {
      {{{"http_proxy", "plain:1"}, {"https_proxy", "secure:2"}}, u"https://srv01:8443/", u"secure:2"},
      {{{"http_proxy", "plain:1"}, {"https_proxy", "secure:2"}}, u"http://srv01:8080/", u"plain:1"},
      {{{"HTTPS_PROXY", "secure:3"}, {"all_proxy", "all:4"}}, u"https://srv01/", u"secure:3"},
      {{{"http_proxy", "plain:1"}, {"all_proxy", "all:4"}}, u"https://srv01/", u"all:4"},
      {{{"http_proxy", "plain:1"}}, u"https://srv01/", u""},
      {{{"https_proxy", "secure:2"}, {"no_proxy", "srv01"}}, u"https://srv01/", u""},
  };
  for (const TCase& c : cases) {
    for (const auto& [name, value] : c.environment) setenv(name, value, 1);
    EXPECT_EQ(ToUtf8(SystemProxyFor(c.url, PROXY_LOOKUP_LIMIT)), ToUtf8(c.proxy))
        << ToUtf8(c.url) << " " << c.environment[0].first;
    for (const auto& [name, value] : c.environment) unsetenv(name);
  }
}
#endif

}  // namespace
