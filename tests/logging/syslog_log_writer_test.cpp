/*
 * Sends records through the syslog writer to real sockets on the loopback interface and compares
 * the bytes that arrive. The fixture fixes the application title, opens a UDP collector and builds
 * writers aimed at it; expected payloads are put together from a priority, a constant header tail,
 * the byte order mark and the message. The title must be set before a writer's first message,
 * because the writer keeps the name it forms then. The TCP tests bring their own listener, and the
 * last test runs the whole path from the shared logger to the datagram.
 */
#include "logging/syslog_log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app_title.h"
#include "socket_api.h"
#include "tests/support/open_handles.h"
#include "tests/logging/logging_test_support.h"

namespace {

// A syslog collector: a UDP socket bound to an ephemeral port of 127.0.0.1.
class TUdpReceiver {
 public:
  // Leaves the port at zero, so the system picks a free one, and reads the choice back with
  // getsockname. StartSockets has to come before the first socket call.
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
    // A result other than 1 covers both the timeout and a failed poll, so a lost datagram fails a
    // test instead of hanging it.
    if (PollSockets(&wait, 1, 5000) != 1) return std::nullopt;
    // Large enough for the longest datagram here: 966 euro signs of three bytes, 58 bytes of
    // header and the three-byte mark make 2959.
    char buffer[4096];
    const auto length = recv(_socket, buffer, sizeof buffer, 0);
    // Zero is a valid length, an empty datagram, and gives an empty string; only a negative result
    // is an error.
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  // Can be called repeatedly: the handle is reset after closing, so the destructor does nothing
  // after a test has stopped the collector itself.
  void Stop() {
    if (_socket != NO_SOCKET) CloseSocket(_socket);
    _socket = NO_SOCKET;
  }

 private:
  TSocket _socket = NO_SOCKET;
  int _port = 0;
};

// Everything between the priority and the message. It repeats the time and host that Record fills
// in and the title the fixture sets, so it must change along with them.
const std::string HEADER_TAIL = "1 2024-03-05T14:07:09+01:00 WORKSTATION Ondaro - - - ";
// MSG is UTF-8 and says so (RFC 5424).
const std::string BOM = "\xEF\xBB\xBF";

// The title outlives a single test, so it is saved and put back around each one. The collector is
// new for each test, as GoogleTest builds a fixture object per test, so no datagram carries over.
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
  // Built directly, not by Writer(), so that the initial level and the default facility are seen
  // untouched. The priority comes out as 16 * 8 + 6 = 134.
  TSyslogLogWriter writer;
  EXPECT_EQ(writer.GetLevel(), 0);
  writer.SetLevel(6);
  writer.SetUdpPort(collector.Port());
  writer.Write(Record(6));
  // Receive gives an optional, and an empty one equals no string, so a missing datagram fails the
  // comparison too.
  EXPECT_EQ(collector.Receive(), "<134>1 2024-03-05T14:07:09+01:00 WORKSTATION Ondaro - - - \xEF\xBB\xBFLauncher version: 1.0.1");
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
  // One writer serves the cases in order, because the last two rely on the facility the fifth
  // leaves behind: 1 * 8 + 3 = 11. Reordering the table would change their result.
  auto writer = Writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    writer->SetFacility(c.facility);
    writer->Write(Record(c.severity, u"m"));
    EXPECT_EQ(collector.Receive(), c.priority + HEADER_TAIL + BOM + "m");
  }
}

TEST_F(TSyslogLogWriterTest, OnlyRecordsUpToTheLevelAreSent) {
  auto writer = Writer();
  writer->SetLevel(3);
  writer->Write(Record(4, u"warning"));
  writer->Write(Record(7, u"debug"));
  // The passing record goes last: had the warning or the debug record been sent, the collector
  // would receive it ahead of this one.
  writer->Write(Record(3, u"error"));
  // Keeps its initial level 0, which lets only severity 0 through: the alert (1) is dropped and
  // the emergency arrives as 16 * 8 + 0 = 128.
  TSyslogLogWriter byDefault;
  byDefault.SetUdpPort(collector.Port());
  byDefault.Write(Record(1, u"alert"));
  byDefault.Write(Record(0, u"emergency"));
  EXPECT_EQ(collector.Receive(), "<131>" + HEADER_TAIL + BOM + "error");
  EXPECT_EQ(collector.Receive(), "<128>" + HEADER_TAIL + BOM + "emergency");
}

TEST_F(TSyslogLogWriterTest, MessageIsSentUnchangedAsUtf8BehindTheByteOrderMark) {
  // The texts with a NUL are given an explicit length, since a plain literal would end at the NUL.
  // Some expected literals are split before a letter such as B, which would otherwise be read as
  // part of the hex escape.
  const struct {
    const char* name;
    TLoggerMessage record;
    std::string payload;
  } cases[] = {
      // Nothing to mark: the datagram ends in the blank behind the dash.
      {"empty message", Record(6, u""), "<134>" + HEADER_TAIL},
      {"empty host", Record(6, u"m", u""), "<134>1 2024-03-05T14:07:09+01:00  Ondaro - - - " + BOM + "m"},
      {"Latin-1 and beyond", Record(6, u"caf\u00e9 20 \u20ac"),
       "<134>" + HEADER_TAIL + BOM + "caf\xC3\xA9 20 \xE2\x82\xAC"},
      {"outside the basic plane", Record(6, u"A\U0001F600B"), "<134>" + HEADER_TAIL + BOM + "A\xF0\x9F\x98\x80" "B"},
      {"a byte order mark of its own", Record(6, u"\uFEFF"), "<134>" + HEADER_TAIL + BOM + BOM},
      {"NUL kept", Record(6, Text(u"a\0b", 3)), "<134>" + HEADER_TAIL + BOM + std::string("a\0b", 3)},
      {"lone surrogate", Record(6, u"x\xD800y"), "<134>" + HEADER_TAIL + BOM + "x\xEF\xBF\xBDy"},
      {"line breaks kept", Record(6, u" a\r\nb\n"), "<134>" + HEADER_TAIL + BOM + " a\r\nb\n"},
  };
  auto writer = Writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->Write(c.record);
    EXPECT_EQ(collector.Receive(), c.payload);
  }
}

// The limit counts characters, the header's and the message's (the byte
// order mark is no character of the text), and never splits one.
TEST_F(TSyslogLogWriterTest, WholeTextIsCutTo1024Characters) {
  const std::string header = "<134>" + HEADER_TAIL;
  // The header is plain ASCII, so its bytes equal its characters: 58 of them leave 966 for the
  // message.
  const std::size_t room = 1024 - header.size();
  auto writer = Writer();
  // Tries 965, 966, 967 and 5000. The first two must arrive whole, as substr returns the entire
  // text when it is no longer than `room`; the others lose their end.
  for (std::size_t length : {room - 1, room, room + 1, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    Text message;
    // A running alphabet rather than one repeated letter, so a cut that drops or shifts characters
    // in the middle shows up.
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char16_t>(u'a' + i % 26);
    writer->Write(Record(6, message));
    EXPECT_EQ(collector.Receive(), header + BOM + ToUtf8(message.substr(0, room)));
  }
  // Three bytes each in UTF-8: 966 of them make 2898 bytes and still go out, so the limit is not
  // one on bytes.
  const Text euros(room + 5, u'\u20ac');
  writer->Write(Record(6, euros));
  EXPECT_EQ(collector.Receive(), header + BOM + ToUtf8(euros.substr(0, room)));
  // A pair that the limit would split goes whole, as the first character cut.
  const Text pairAtTheLimit = Text(room - 1, u'a') + u"\U0001F600";
  // 965 letters and a surrogate pair make 967 UTF-16 units but 966 code points. The pair is
  // dropped, which shows that units are counted: its first half would just fit and its second
  // would not.
  writer->Write(Record(6, pairAtTheLimit));
  EXPECT_EQ(collector.Receive(), header + BOM + std::string(room - 1, 'a'));
}

TEST_F(TSyslogLogWriterTest, AppNameIsTheSanitisedTitleFormedOnce) {
  // Characters from '!' to '~' stay, and each other one becomes an underscore: tab, '!', '~',
  // U+007F, U+0100, 'x' give "_!~__x". The result ends after 48 characters.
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
    // Changed between two messages of the same writer: a name already formed must not follow the
    // title.
    SetApplicationTitle(u"Changed");
    writer->Write(Record(6, u"two"));
    // Spelt out because HEADER_TAIL already contains the fixture's title.
    const std::string prefix = "<134>1 2024-03-05T14:07:09+01:00 WORKSTATION ";
    EXPECT_EQ(collector.Receive(), prefix + c.appName + " - - - " + BOM + "one");
    // An empty title leaves the name empty, so the next message forms it anew.
    EXPECT_EQ(collector.Receive(), prefix + (c.appName.empty() ? "Changed" : c.appName) + " - - - " + BOM + "two");
  }
}

TEST_F(TSyslogLogWriterTest, ServerAndPortCountOnlyUntilTheSocketOpensAgainAfterClose) {
  TUdpReceiver other;
  auto writer = Writer();
  writer->SetServer(u"localhost");
  writer->Write(Record(6, u"first"));
  // The first record has opened the socket, so neither this port nor the unusable server below may
  // affect the second record. Both are remembered for the next opening.
  writer->SetUdpPort(other.Port());
  writer->SetServer(u"256.0.0.1");  // no address: fails at once, without asking a resolver
  writer->Write(Record(6, u"second"));
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + BOM + "first");
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + BOM + "second");

  // Replaces the bad address while the port of `other` stays set; after Close the next record
  // opens a socket with these two values.
  writer->SetServer(u"127.0.0.1");
  writer->Close();
  // A second Close in a row must do no harm.
  writer->Close();
  writer->Write(Record(6, u"after close"));
  EXPECT_EQ(other.Receive(), "<134>" + HEADER_TAIL + BOM + "after close");
}

TEST_F(TSyslogLogWriterTest, SocketOpensAtTheFirstPassingRecordAndCloseReleasesIt) {
  // Taken after the fixture has opened the collector, so the differences below come from the
  // writer alone.
  const std::size_t before = OpenHandleCount();
  {
    auto writer = Writer();
    writer->Write(Record(6, u"x"));
    ASSERT_TRUE(collector.Receive());
    writer->Write(Record(6, u"y"));
    ASSERT_TRUE(collector.Receive());
    // One handle more after two records: the second one reuses the socket.
    EXPECT_EQ(OpenHandleCount(), before + 1);
    writer->Close();
    EXPECT_EQ(OpenHandleCount(), before);
    // Opens the socket again, and no Close follows, so leaving the block tests the release by the
    // destructor.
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
  // One port above 65535 and one below zero; neither fits the 16 bits of a port number.
  for (int port : {70000, -1}) {
    writer->SetUdpPort(port);
    writer->Write(Record(6, u"no port"));
  }
  // The socket never opened, so server and port still count.
  writer->SetUdpPort(collector.Port());
  writer->Write(Record(6, u"arrives"));
  // The first datagram to arrive is this one, so the earlier records were dropped and not held
  // back for later.
  EXPECT_EQ(collector.Receive(), "<134>" + HEADER_TAIL + BOM + "arrives");

  // Nobody listens any more: the refused sends are not reported.
  collector.Stop();
  // A refusal can only come back after a datagram has gone out, so several sends give a later one
  // the chance to meet it.
  for (int i = 0; i < 3; ++i) writer->Write(Record(6, u"refused"));
  writer->Close();
}

// A TCP collector on an ephemeral port of 127.0.0.1. With a backlog of one
// that two unaccepted connections fill, further connections stall as they
// do towards an unreachable host: the system drops their handshake.
class TTcpReceiver {
 public:
  explicit TTcpReceiver(int backlog = 4) {
    StartSockets();
    _listener = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listener == NO_SOCKET || bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(_listener, backlog) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    _port = ntohs(address.sin_port);
  }
  // `_peer` stays unset unless ReceiveAll accepted a connection. The listener needs no such check,
  // because a constructor that throws never leads to this destructor.
  ~TTcpReceiver() {
    if (_peer != NO_SOCKET) CloseSocket(_peer);
    CloseSocket(_listener);
  }
  TTcpReceiver(const TTcpReceiver&) = delete;
  TTcpReceiver& operator=(const TTcpReceiver&) = delete;

  int Port() const { return _port; }

  // Everything the first connection sends until it closes, or what came
  // within five seconds.
  std::string ReceiveAll() {
    // A listening socket turns readable once a connection is waiting, so accept does not block
    // after this poll.
    pollfd wait{_listener, POLLIN, 0};
    if (PollSockets(&wait, 1, 5000) != 1) return "";
    _peer = accept(_listener, nullptr, nullptr);
    std::string received;
    // TCP keeps no message boundaries, so pieces are collected until the sender closes. The five
    // seconds apply to each wait, not to the whole.
    for (;;) {
      pollfd more{_peer, POLLIN, 0};
      if (PollSockets(&more, 1, 5000) != 1) return received;
      char buffer[4096];
      const auto length = recv(_peer, buffer, sizeof buffer, 0);
      // Zero means that the peer closed and a negative value is an error; either way the text
      // gathered so far is returned.
      if (length <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(length));
    }
  }

 private:
  TSocket _listener = NO_SOCKET;
  TSocket _peer = NO_SOCKET;
  int _port = 0;
};

// RFC 6587 octet counting: "LENGTH SP MESSAGE", the length in bytes.
std::string Framed(const std::string& message) { return std::to_string(message.size()) + " " + message; }

// The length covers the header, the mark and the UTF-8 bytes of the text. The first message counts
// 58 + 3 + 23 = 84, the second 58 + 3 + 14 = 75, and the empty one, without a mark, 58.
TEST_F(TSyslogLogWriterTest, OverTcpEachMessageIsPrecededByItsLengthInBytes) {
  TTcpReceiver tcpCollector;
  auto writer = Writer();
  writer->SetTcp(true);
  // The same port setting serves TCP as well.
  writer->SetUdpPort(tcpCollector.Port());
  writer->Write(Record(6, u"Launcher version: 1.0.1"));
  writer->Write(Record(3, u"20 \u20ac, A\U0001F600B"));
  writer->Write(Record(6, u""));
  writer->Write(Record(7, u"two\nlines"));
  // Ends the stream, so that ReceiveAll returns at once instead of sitting out its timeout. The
  // connection waits in the listener's backlog until then.
  writer->Close();
  EXPECT_EQ(tcpCollector.ReceiveAll(), Framed("<134>" + HEADER_TAIL + BOM + "Launcher version: 1.0.1") +
                                           Framed("<131>" + HEADER_TAIL + BOM + "20 \xE2\x82\xAC, A\xF0\x9F\x98\x80" "B") +
                                           Framed("<134>" + HEADER_TAIL) +
                                           Framed("<135>" + HEADER_TAIL + BOM + "two\nlines"));
}

// A refused connection and one that never comes up are both silent, and no
// write and no Close waits for them: a connection attempt that waited would
// take the system's two minutes here.
TEST_F(TSyslogLogWriterTest, OverTcpARefusedOrStalledCollectorNeverHoldsTheWriterUp) {
  // Binding a listener and dropping it again yields a port that had been free a moment ago and
  // where nobody listens now.
  int refusedPort = 0;
  {
    TTcpReceiver closedAgain;
    refusedPort = closedAgain.Port();
  }
  TTcpReceiver stalled(1);
  std::vector<TSocket> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(stalled.Port()));
    // Must come before connect: once the backlog is full, a blocking attempt would hold up the
    // test itself. The result of connect is ignored, since an attempt still under way is expected.
    MakeNonBlocking(fillers.back());
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const auto start = std::chrono::steady_clock::now();
  for (const int port : {refusedPort, stalled.Port()}) {
    SCOPED_TRACE(port);
    auto writer = Writer();
    writer->SetTcp(true);
    writer->SetUdpPort(port);
    // Far more than the writer holds back for a connection still coming up.
    const Text line(1000, u'x');
    // Each line is cut to 966 characters and framed to 1032 bytes ("1027 " and the message), so a
    // round offers about a million bytes.
    for (int i = 0; i < 1000; ++i) writer->Write(Record(6, line));
    writer->Close();
  }
  // One limit for both rounds together, far below the minutes a waiting connection attempt would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (const TSocket filler : fillers) CloseSocket(filler);
}

using TSyslogLogWriterLoggerTest = TSharedLoggerTest;

// Runs on the shared logger's fixture, which knows nothing of titles or collectors, so both are
// set up by hand here.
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

  // Reading after Close works because the datagrams wait in the collector's socket. The debug
  // message must not be among them, as the writer stands at level 6.
  const auto first = collector.Receive();
  ASSERT_TRUE(first);
  // The logger stamps the real time, so a pattern takes the place of the fixed header.
  EXPECT_TRUE(std::regex_match(
      *first, std::regex(std::string("<134>1 ") + TIMESTAMP_PATTERN + " WORKSTATION Ondaro - - - " + BOM +
                         "Launcher version: 1\\.0\\.1")))
      << *first;
  const auto statistics = collector.Receive();
  ASSERT_TRUE(statistics);
  // Debug reads 1 although that message was never sent: the logger counts before any writer
  // filters. Info reads 1 because the statistics message leaves itself out.
  EXPECT_TRUE(statistics->ends_with(" Ondaro - - - " + BOM + "[Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:0"
                                    "  Warning:0  Notice:0  Info:1  Debug:1"))
      << *statistics;
}

}  // namespace
