#include "launcher/report/log_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/globals.h"
#include "launcher/pipeline/startup.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/http_test_server.h"

namespace {

using LogServerTest = TLauncherTest;

TEST(ParseLogServerTest, TakesHostPortAndTransportAndRefusesTheRest) {
  struct TCase {
    Text text;
    std::optional<TLogServer> server;
  };
  const TCase cases[] = {
      {u"logs.example", TLogServer{u"logs.example", 514, false}},
      {u"10.0.0.9:1514", TLogServer{u"10.0.0.9", 1514, false}},
      {u"udp://logs:65535", TLogServer{u"logs", 65535, false}},
      {u"tcp://logs_2-a", TLogServer{u"logs_2-a", 514, true}},
      {u"tcp://127.0.0.1:00601", TLogServer{u"127.0.0.1", 601, true}},
      {u"", std::nullopt},
      {u"tcp://", std::nullopt},
      {u"tcp://:514", std::nullopt},
      {u"logs:", std::nullopt},
      {u"logs:0", std::nullopt},
      {u"logs:65536", std::nullopt},
      {u"logs:5x", std::nullopt},
      {u"logs:514:1", std::nullopt},
      {u"TCP://logs", std::nullopt},
      {u"tls://logs", std::nullopt},
      {u"-logs", std::nullopt},
      {u"logs example", std::nullopt},
      {u"logs\n", std::nullopt},
      {u"[::1]:514", std::nullopt},
      {u"caf\u00e9", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    const std::optional<TLogServer> parsed = ParseLogServer(c.text);
    ASSERT_EQ(parsed.has_value(), c.server.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.server->host);
    EXPECT_EQ(parsed->port, c.server->port);
    EXPECT_EQ(parsed->tcp, c.server->tcp);
  }
}

// The start-up lines stay as they are; the log server is named behind them,
// or what is wrong with its text, and the run goes on with the file alone.
TEST_F(LogServerTest, SetUpLoggerNamesTheLogServerAfterTheStartUpLines) {
  const std::vector<std::string> startLines = {"Info: Launcher version: 1.0.1", "Info: Server address: srv01",
                                               "Info: Server port: 8080", "Info: Logger level: info"};
  struct TCase {
    Text syslog;
    std::size_t writers;
    std::string line;
  };
  // Ports nobody listens on: what goes there is refused or lost, silently.
  const std::string udpPort = std::to_string(UnusedPort());
  const std::string tcpPort = std::to_string(UnusedPort());
  const TCase cases[] = {
      {u"", 2, ""},
      {FromUtf8("127.0.0.1:" + udpPort), 3, "Info: Log server: udp://127.0.0.1:" + udpPort},
      {FromUtf8("tcp://127.0.0.1:" + tcpPort), 3, "Info: Log server: tcp://127.0.0.1:" + tcpPort},
      {u"logs:99999", 2,
       "Error: The syslog element of config.xml, \"logs:99999\", names no log server: write host, host:port, "
       "udp://host:port or tcp://host:port. This run logs to bootstrap.log only."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.syslog));
    TLogger::GetInstance().Close();
    config = TConfig{u"srv01", u"8080", u"info", {}, {}};
    config.syslog = c.syslog;
    SetUpLogger();
    EXPECT_EQ(logger->GetLogWriters().size(), c.writers);
    std::vector<std::string> expected = startLines;
    if (!c.line.empty()) expected.push_back(c.line);
    EXPECT_EQ(LogLines(), expected);
  }
  TLogger::GetInstance().Close();
}

}  // namespace
