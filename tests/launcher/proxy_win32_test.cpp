// The user's proxy settings as WinHTTP reads them: the Internet settings'
// connection record in the registry, set here for the test's own user and
// put back afterwards. Settings are read once per origin in a process, so
// each case asks about hosts of its own. Every other test's server is on 127.0.0.1, which the
// bypass list below names, so tests running meanwhile go direct.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/transfer/requests.h"
#include "platform/system_proxy.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/http_test_server.h"

namespace {

using TSeconds = std::chrono::duration<double>;

// Short, so that the cases of a script that never comes stay quick.
constexpr std::chrono::milliseconds LOOKUP_LIMIT{2000};
// What starting and ending the look-up's thread may add on a loaded machine
// (under Wine, beside a whole test stage); far below what an unbounded
// look-up took (a minute, or more than 900 s).
constexpr double SLACK_SECONDS = 10;

const wchar_t* const CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const SETTINGS = L"DefaultConnectionSettings";
constexpr DWORD SETTINGS_MAGIC = 0x46;
constexpr DWORD FIXED_PROXY = 2;
constexpr DWORD PAC_SCRIPT = 4;

void PutDword(std::vector<BYTE>& record, DWORD value) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);
  record.insert(record.end(), bytes, bytes + sizeof value);
}

void PutText(std::vector<BYTE>& record, const std::string& text) {
  PutDword(record, static_cast<DWORD>(text.size()));
  record.insert(record.end(), text.begin(), text.end());
}

class TUserProxySettings {
 public:
  TUserProxySettings(const std::string& proxy, const std::string& bypass, const std::string& script = "") {
    RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &_key, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(_key, SETTINGS, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      _saved.resize(size);
      RegQueryValueExW(_key, SETTINGS, nullptr, nullptr, _saved.data(), &size);
      _had = true;
    }
    std::vector<BYTE> record;
    PutDword(record, SETTINGS_MAGIC);
    PutDword(record, 1);
    PutDword(record, (proxy.empty() ? 0 : FIXED_PROXY) | (script.empty() ? 0 : PAC_SCRIPT));
    PutText(record, proxy);
    PutText(record, bypass);
    PutText(record, script);
    record.resize(record.size() + 32);
    RegSetValueExW(_key, SETTINGS, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
  }
  ~TUserProxySettings() {
    if (_had)
      RegSetValueExW(_key, SETTINGS, 0, REG_BINARY, _saved.data(), static_cast<DWORD>(_saved.size()));
    else
      RegDeleteValueW(_key, SETTINGS);
    RegCloseKey(_key);
  }

 private:
  HKEY _key = nullptr;
  std::vector<BYTE> _saved;
  bool _had = false;
};

TEST(SystemProxyWin32Test, TheUsersFixedProxyServesHostsItsBypassListDoesNotName) {
  TUserProxySettings settings("http=proxy.corp.example:3128;https=secure.corp.example:3129",
                              "<local>;127.0.0.1;*.intra.example");
  const std::vector<std::pair<Text, Text>> cases = {
      {u"http://srv01.corp.example:8080/update/version", u"proxy.corp.example:3128"},
      {u"http://SRV02.Example.com/update/version", u"proxy.corp.example:3128"},
      {u"http://srv01:8080/update/version", u""},                     // <local>: no dot
      {u"http://127.0.0.1:8080/update/version", u""},
      {u"http://build.intra.example:80/update/version", u""},
      {u"https://srv01.corp.example:8443/update/version", u"secure.corp.example:3129"},  // secure on
  };
  for (const auto& [url, proxy] : cases)
    EXPECT_EQ(ToUtf8(SystemProxyFor(url, PROXY_LOOKUP_LIMIT)), ToUtf8(proxy)) << ToUtf8(url);
}

TEST(SystemProxyWin32Test, OneProxyForEveryScheme) {
  TUserProxySettings settings("proxy.corp.example:8000", "127.0.0.1");
  EXPECT_EQ(SystemProxyFor(u"http://srv03.corp.example:8080/", PROXY_LOOKUP_LIMIT), u"proxy.corp.example:8000");
  EXPECT_EQ(SystemProxyFor(u"http://127.0.0.1:8081/", PROXY_LOOKUP_LIMIT), u"");
}

TEST(SystemProxyWin32Test, APacScriptChoosesAndWinsOverTheFixedProxy) {
  THttpTestServer scripts;
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, \".direct.example\")) return \"DIRECT\";\n"
      "  return \"PROXY pac.corp.example:8080; PROXY spare.corp.example:8080\";\n"
      "}\n";
  // Whole, then the connection closes: Wine's WinHTTP reads a script until
  // the end of the connection (30 s on a kept-alive one).
  scripts.Route("/proxy.pac", FaultyAnswer(TTestResponse::Fault::CutBody, script, script.size()));
  TUserProxySettings settings("fixed.corp.example:3128", "127.0.0.1", scripts.BaseUrl() + "/proxy.pac");
  EXPECT_EQ(SystemProxyFor(u"http://srv04.corp.example:8080/update/version", PROXY_LOOKUP_LIMIT),
            u"pac.corp.example:8080");
  EXPECT_EQ(SystemProxyFor(u"http://srv04.direct.example:8080/update/version", PROXY_LOOKUP_LIMIT), u"");
  // Once per origin: the next request to the same server asks no script.
  const std::size_t fetched = scripts.Targets().size();
  EXPECT_EQ(SystemProxyFor(u"http://srv04.corp.example:8080/update/getfile?name=/lib/a.jar", PROXY_LOOKUP_LIMIT),
            u"pac.corp.example:8080");
  EXPECT_EQ(scripts.Targets().size(), fetched);
  EXPECT_EQ(scripts.Targets().front(), "/proxy.pac");
}

// A script that never comes: its server takes the request and stays silent,
// or its host drops every connection request. The look-up gives up at its
// limit, and the fixed proxy serves as for any script that cannot be run.
TEST(SystemProxyWin32Test, APacScriptThatNeverComesGivesUpAtTheLimit) {
  THttpTestServer silent;
  silent.Route("/proxy.pac", FaultyAnswer(TTestResponse::Fault::Silence));
  TUnansweredPort dropping;
  struct TCase {
    const char* what;
    std::string script;
    std::string fixed;
    Text url;
    Text proxy;
  };
  const std::string droppingScript = "http://127.0.0.1:" + std::to_string(dropping.Port()) + "/proxy.pac";
  const std::vector<TCase> cases = {
      {"silent server", silent.BaseUrl() + "/proxy.pac", "", u"http://srv05.corp.example:8080/update/version", u""},
      {"dropping host", droppingScript, "", u"http://srv06.corp.example:8080/update/version", u""},
      {"silent server, fixed proxy", silent.BaseUrl() + "/proxy.pac", "fixed.corp.example:3128",
       u"http://srv07.corp.example:8080/update/version", u"fixed.corp.example:3128"},
  };
  for (const TCase& c : cases) {
    TUserProxySettings settings(c.fixed, "127.0.0.1", c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ToUtf8(SystemProxyFor(c.url, LOOKUP_LIMIT)), ToUtf8(c.proxy)) << c.what;
    const double seconds = TSeconds(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, TSeconds(LOOKUP_LIMIT).count() - 0.5) << c.what;
    EXPECT_LT(seconds, TSeconds(LOOKUP_LIMIT).count() + SLACK_SECONDS) << c.what;
  }
  silent.Stop();
}

// The look-up is part of the probe: with a script that never comes and a
// server that never answers, the probe still ends at its fifteen seconds.
class ProbeThroughPacTest : public TLauncherTest {};

TEST_F(ProbeThroughPacTest, TheScriptsWaitCountsWithinTheProbesTime) {
  THttpTestServer scripts;
  scripts.Route("/proxy.pac", FaultyAnswer(TTestResponse::Fault::Silence));
  THttpTestServer updates;
  updates.Route("/update/version", FaultyAnswer(TTestResponse::Fault::Silence));
  InitRequests();
  config.host = u"127.0.0.1";
  config.port = ToText(updates.Port());
  TUserProxySettings settings("", "", scripts.BaseUrl() + "/proxy.pac");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeServer(), u"Timeout was reached");
  const double seconds = TSeconds(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, PROBE_TIMEOUT_SECONDS - 1);
  EXPECT_LT(seconds, PROBE_TIMEOUT_SECONDS + SLACK_SECONDS);
  // The script was asked for (Wine's WinHTTP may ask again meanwhile), so its
  // wait was part of those seconds.
  ASSERT_FALSE(scripts.Targets().empty());
  EXPECT_EQ(scripts.Targets().front(), "/proxy.pac");
  scripts.Stop();
  updates.Stop();
}

}  // namespace
