#include "logging/syslog_log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/app_title.h"
#include "socket_api.h"
#include "tests/support/open_handles.h"
#include "tests/logging/logging_test_support.h"

namespace {

// A syslog collector: a UDP socket bound to an ephemeral port of 127.0.0.1.
class TUdpReceiver {
 public:
  TUdpReceiver() {
    StartSockets();
    _socket = socket(AF_INET, SOCK_DGRAM | SOCKET_TYPE_FLAGS, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_socket == NO_SOCKET || bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    _port = ntohs(address.sin_port);
  }
  ~TUdpReceiver() { Stop(); }
  TUdpReceiver(const TUdpReceiver&) = delete;
  TUdpReceiver& operator=(const TUdpReceiver&) = delete;

  int Port() const { return _port; }

  // The next datagram's whole payload, or none within five seconds.
  std::optional<std::string> Receive() {
    pollfd wait{_socket, POLLIN, 0};
    if (PollSockets(&wait, 1, 5000) != 1) return std::nullopt;
    char buffer[4096];
    const auto length = recv(_socket, buffer, sizeof buffer, 0);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  void Stop() {
    if (_socket != NO_SOCKET) CloseSocket(_socket);
    _socket = NO_SOCKET;
  }

 private:
  TSocket _socket = NO_SOCKET;
  int _port = 0;
};

const std::string HEADER_TAIL = "1 2024-03-05T14:07:09+01:00 WORKSTATION Ondaro - - - ";

class TSyslogLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _previousTitle = GetApplicationTitle();
    SetApplicationTitle(u"Ondaro");
  }
  void TearDown() override { SetApplicationTitle(_previousTitle); }

  // A writer at level 7 that sends to the collector.
  std::shared_ptr<TSyslogLogWriter> Writer() {
    auto writer = std::make_shared<TSyslogLogWriter>();
    writer->SetLevel(7);
    writer->SetUdpPort(collector.Port());
    return writer;
  }

  TUdpReceiver collector;

 private:
  Text _previousTitle;
};

TEST_F(TSyslogLogWriterTest, LauncherRecordGivesTheExactDatagram) {
  EXPECT_EQ(TSyslogLogWriter::DEFAULT_SERVER, u"127.0.0.1");
  EXPECT_EQ(TSyslogLogWriter::DEFAULT_UDP_PORT, 514);
  EXPECT_EQ(TSyslogLogWriter::DEFAULT_FACILITY, 16);
  EXPECT_EQ(TSyslogLogWriter::SYSLOG_VERSION, 1);
  TSyslogLogWriter writer;
  EXPECT_EQ(writer.GetLevel(), 0);
  writer.SetLevel(6);
  writer.SetUdpPort(collector.Port());
  writer.Write(Record(6));
  EXPECT_EQ(collector.Receive(), "<134>1 2024-03-05T14:07:09+01:00 WORKSTATION Ondaro - - - Launcher version: 1.0.1");
}

TEST_F(TSyslogLogWriterTest, PriorityIsSeverityPlusEightTimesFacility) {
  const struct {
    int facility;
    int severity;
    const char* priority;
  } cases[] = {
      {16, 6, "<134>"}, {16, 7, "<135>"}, {0, 0, "<0>"}, {23, 7, "<191>"}, {1, 3, "<11>"},
      // Out-of-range facilities are ignored: the previous one (1) stays.
      {24, 3, "<11>"}, {-1, 3, "<11>"},
  };
  auto writer = Writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    writer->SetFacility(c.facility);
    writer->Write(Record(c.severity, u"m"));
    EXPECT_EQ(collector.Receive(), c.priority + HEADER_TAIL + "m");
  }
}

TEST_F(TSyslogLogWriterTest, OnlyRecordsUpToTheLevelAreSent) {
  auto writer = Writer();
  writer->SetLevel(3);
  writer->Write(Record(4, u"warning"));
  writer->Write(Record(7, u"debug"));
  writer->Write(Record(3, u"error"));
  TSyslogLogWriter byDefault;
  byDefault.SetUdpPort(collector.Port());
  byDefault.Write(Record(1, u"alert"));
  byDefault.Write(Record(0, u"emergency"));
  EXPECT_EQ(collector.Receive(), "<131>" + HEADER_TAIL + "error");
  EXPECT_EQ(collector.Receive(), "<128>" + HEADER_TAIL + "emergency");
}

TEST_F(TSyslogLogWriterTest, MessageFieldsAreSentUnchangedOneBytePerCharacter) {
  const struct {
    const char* name;
    TLoggerMessage record;
    std::string payload;
  } cases[] = {
      {"empty message", Record(6, u""), "<134>" + HEADER_TAIL},
      {"empty host", Record(6, u"m", u""), "<134>1 2024-03-05T14:07:09+01:00  Ondaro - - - m"},
      {"low eight bits", Record(6, u"caf\u00e9 \u20ac"), "<134>" + HEADER_TAIL + "caf\xE9 \xAC"},
      {"line breaks kept", Record(6, u" a\r\nb\n"), "<134>" + HEADER_TAIL + " a\r\nb\n"},
  };
  auto writer = Writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->Write(c.record);
    EXPECT_EQ(collector.Receive(), c.payload);
  }
}

TEST_F(TSyslogLogWriterTest, WholeTextIsCutTo1024Characters) {
  const std::string header = "<134>" + HEADER_TAIL;
  const std::size_t room = 1024 - header.size();
  auto writer = Writer();
  for (std::size_t length : {room - 1, room, room + 1, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    Text message;
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char16_t>(u'a' + i % 26);
    writer->Write(Record(6, message));
    const std::string expected = header + ToLowBytes(message);
    EXPECT_EQ(collector.Receive(), expected.substr(0, 1024));
  }
}

TEST_F(TSyslogLogWriterTest, AppNameIsTheSanitisedTitleFormedOnce) {
  const struct {
    Text title;
    std::string appName;
  } cases[] = {
      {u"My App", "My_App"},
      {u"Caf\u00e9", "Caf_"},
      {u"\t!~\u007f\u0100x", "_!~__x"},
      {Text(60, u'A') , std::string(48, 'A')},
      {Text(48, u'B') + u"CD", std::string(48, 'B')},
      {u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    SetApplicationTitle(c.title);
    auto writer = Writer();
    writer->Write(Record(6, u"one"));
    SetApplicationTitle(u"Changed");
    writer->Write(Record(6, u"two"));
    const std::string prefix = "<134>1 2024-03-05T14:07:09+01:00 WORKSTATION ";
    EXPECT_EQ(collector.Receive(), prefix + c.appName + " - - - one");
    // An empty title leaves the name empty, so the next message forms it anew.
    EXPECT_EQ(collector.Receive(), prefix + (c.appName.empty() ? "Changed" : c.appName) + " - - - two");
  }
}

TEST_F(TSyslogLogWriterTest, ServerAndPortCountOnlyUntilTheSocketOpensAgainAfterClose) {
  TUdpReceiver other;
  auto writer = Writer();
  writer->SetServer(u"localhost");
  writer->Write(Record(6, u"first"));
  writer->SetUdpPort(other.Port());
  writer->SetServer(u"256.0.0.1");  // no address: fails at once, without asking a resolver
  writer->Write(Record(6, u"second"));
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + "first");
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + "second");

  writer->SetServer(u"127.0.0.1");
  writer->Close();
  writer->Close();
  writer->Write(Record(6, u"after close"));
  EXPECT_EQ(other.Receive(), "<134>" + HEADER_TAIL + "after close");
}

TEST_F(TSyslogLogWriterTest, SocketOpensAtTheFirstPassingRecordAndCloseReleasesIt) {
  const std::size_t before = OpenHandleCount();
  {
    auto writer = Writer();
    writer->Write(Record(6, u"x"));
    ASSERT_TRUE(collector.Receive());
    writer->Write(Record(6, u"y"));
    ASSERT_TRUE(collector.Receive());
    EXPECT_EQ(OpenHandleCount(), before + 1);
    writer->Close();
    EXPECT_EQ(OpenHandleCount(), before);
    writer->Write(Record(6, u"z"));
    ASSERT_TRUE(collector.Receive());
  }
  // Dropping the writer closes its socket too.
  EXPECT_EQ(OpenHandleCount(), before);
}

TEST_F(TSyslogLogWriterTest, FailuresAreSilentAndLaterMessagesStillGo) {
  auto writer = Writer();
  writer->SetServer(u"256.0.0.1");
  writer->Write(Record(6, u"no address"));
  writer->SetServer(u"127.0.0.1");
  for (int port : {70000, -1}) {
    writer->SetUdpPort(port);
    writer->Write(Record(6, u"no port"));
  }
  // The socket never opened, so server and port still count.
  writer->SetUdpPort(collector.Port());
  writer->Write(Record(6, u"arrives"));
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + "arrives");

  // Nobody listens any more: the refused sends are not reported.
  collector.Stop();
  for (int i = 0; i < 3; ++i) writer->Write(Record(6, u"refused"));
  writer->Close();
}

using TSyslogLogWriterLoggerTest = TSharedLoggerTest;

TEST_F(TSyslogLogWriterLoggerTest, LoggedMessagesArriveStampedWithTheLoggersHost) {
  const Text previousTitle = GetApplicationTitle();
  SetApplicationTitle(u"Ondaro");
  TUdpReceiver collector;
  auto writer = std::make_shared<TSyslogLogWriter>();
  writer->SetLevel(6);
  writer->SetUdpPort(collector.Port());
  logger.AddWriter(writer);
  logger.SetHost(u"WORKSTATION");
  logger.LogDebug(u"not at level 6");
  logger.LogInfo(u"Launcher version: 1.0.1");
  logger.Close();
  SetApplicationTitle(previousTitle);

  const auto first = collector.Receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(
      *first, std::regex(std::string("<134>1 ") + TIMESTAMP_PATTERN + " WORKSTATION Ondaro - - - Launcher version: 1\\.0\\.1")))
      << *first;
  const auto statistics = collector.Receive();
  ASSERT_TRUE(statistics);
  EXPECT_TRUE(statistics->ends_with(" Ondaro - - - [Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:0"
                                    "  Warning:0  Notice:0  Info:1  Debug:1"))
      << *statistics;
}

}  // namespace
