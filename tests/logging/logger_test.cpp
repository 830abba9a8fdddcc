/*
 * Checks the shared logger and the level handling of the writer base class. The logger tests
 * attach recording writers, log through the one instance and compare the captured records with the
 * counts the logger keeps. Because that instance outlives each test, they run on a fixture that
 * closes it before and after, which zeroes the counts and drops the writers; a test that works in
 * rounds also closes it between them. The last two tests need no logger and work on a bare writer.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_writer.h"
#include "socket_api.h"
#include "tests/logging/logging_test_support.h"

namespace {

// Keeps every record the logger offers, whatever its level, and counts closes.
class TRecordingWriter : public TLogWriter {
 public:
  // Sets the level field directly, not through SetLevel. Several writers may share one `order`
  // vector, where `id` tells their entries apart; without a vector the writer just keeps records.
  explicit TRecordingWriter(int level = 7, std::vector<int>* order = nullptr, int id = 0)
      : _order(order), _id(id) {
    _level = level;
  }
  void Write(const TLoggerMessage& message) override {
    // Stores a copy, so a test can still examine the record after the logger has finished with it.
    records.push_back(message);
    if (_order) _order->push_back(_id);
  }
  void Close() override { ++closeCount; }

  std::vector<TLoggerMessage> records;
  int closeCount = 0;

 private:
  // Borrowed, not owned: the vector must outlive the last Write, and closing the logger causes one
  // more Write for the statistics.
  std::vector<int>* _order;
  int _id;
};

std::string Ascii(const Text& text) { return ToUtf8(text); }

using TLoggerTest = TSharedLoggerTest;

TEST_F(TLoggerTest, GetInstanceAlwaysGivesTheSameLoggerAndASecondConstructionFails) {
  TLogger& first = TLogger::GetInstance();
  EXPECT_EQ(&first, &TLogger::GetInstance());
  try {
    TLogger second;
    FAIL() << "a second logger was constructed";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Cannot create multiple instances of Singleton Type");
  }
  // The failed construction must leave the existing instance in place, so the address is compared
  // once more.
  EXPECT_EQ(&first, &TLogger::GetInstance());
}

// Pairs two ways to log at one severity: a member called on the fixture's logger, and a free
// function that names no logger and must reach the same one.
struct TSeverityCase {
  int severity;
  void (TLogger::*member)(const Text&);
  void (*freeFunction)(const Text&);
};

const TSeverityCase SEVERITY_CASES[] = {
    {0, &TLogger::LogEmergency, &LogEmergency}, {1, &TLogger::LogAlert, &LogAlert},
    {2, &TLogger::LogCritical, &LogCritical},   {3, &TLogger::LogError, &LogError},
    {4, &TLogger::LogWarning, &LogWarning},     {5, &TLogger::LogNotice, &LogNotice},
    {6, &TLogger::LogInfo, &LogInfo},           {7, &TLogger::LogDebug, &LogDebug},
};

TEST_F(TLoggerTest, EachSeverityOperationAndFreeFunctionLogsAndCountsItsSeverity) {
  for (const auto& c : SEVERITY_CASES) {
    SCOPED_TRACE(c.severity);
    // Zeroes the counts and detaches the previous round's writer. It has to come before AddWriter:
    // afterwards it would send the statistics to the new writer and detach it.
    logger.Close();
    auto writer = std::make_shared<TRecordingWriter>();
    logger.AddWriter(writer);
    (logger.*c.member)(u"by member");
    c.freeFunction(u"by free function");
    ASSERT_EQ(writer->records.size(), 2u);
    EXPECT_EQ(writer->records[0].severity, c.severity);
    EXPECT_EQ(writer->records[0].message, u"by member");
    EXPECT_EQ(writer->records[1].severity, c.severity);
    EXPECT_EQ(writer->records[1].message, u"by free function");
    // Checking the whole scale also catches a message counted under a neighbour: in the round for
    // 3, count 3 is 2 and the others are 0.
    for (int severity = 0; severity < 8; ++severity)
      EXPECT_EQ(logger.GetMessageCount(severity), severity == c.severity ? 2 : 0) << severity;
  }
}

TEST_F(TLoggerTest, SeveritiesOutsideTheScaleAreNeitherWrittenNorCounted) {
  auto writer = std::make_shared<TRecordingWriter>();
  logger.AddWriter(writer);
  // -1 and 8 lie just outside the scale; the int limits would expose a range check whose
  // arithmetic overflows.
  for (int severity : {-1, 8, 100, INT_MIN, INT_MAX}) logger.LogMessage(severity, u"lost");
  EXPECT_TRUE(writer->records.empty());
  for (int severity = -1; severity <= 8; ++severity) EXPECT_EQ(logger.GetMessageCount(severity), 0);
}

// No writer is attached here, so counting must not depend on anyone receiving the message.
TEST_F(TLoggerTest, MessagesAreCountedWithoutWritersAndUntilReset) {
  logger.LogError(u"one");
  logger.LogError(u"two");
  logger.LogDebug(u"three");
  EXPECT_EQ(logger.GetMessageCount(3), 2);
  EXPECT_EQ(logger.GetMessageCount(7), 1);
  EXPECT_EQ(logger.GetMessageCount(-1), 0);
  EXPECT_EQ(logger.GetMessageCount(8), 0);
  logger.ResetStatistics();
  for (int severity = 0; severity < 8; ++severity) EXPECT_EQ(logger.GetMessageCount(severity), 0);
}

TEST_F(TLoggerTest, RecordCarriesTimestampHostSeverityAndTheMessageUnchanged) {
  auto writer = std::make_shared<TRecordingWriter>();
  logger.AddWriter(writer);
  logger.SetHost(u"WORKSTATION");
  const Text messages[] = {u"", u"  two\r\nlines\t", u"caf\u00e9 \u20ac"};
  for (const Text& message : messages) logger.LogWarning(message);
  // The host is taken when a message is logged: the three earlier records keep WORKSTATION, and
  // the fourth carries the empty host rather than some fallback name.
  logger.SetHost(u"");
  logger.LogWarning(u"after");
  ASSERT_EQ(writer->records.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writer->records[i].message, messages[i]);
    EXPECT_EQ(writer->records[i].host, u"WORKSTATION");
    EXPECT_EQ(writer->records[i].severity, 4);
    EXPECT_TRUE(std::regex_match(Ascii(writer->records[i].timestamp), std::regex(TIMESTAMP_PATTERN)))
        << Ascii(writer->records[i].timestamp);
  }
  EXPECT_EQ(writer->records[3].host, u"");
}

// A debug message (7) reaches even the writer at level 0, because the logger leaves filtering to
// the writers. `quiet` is attached twice and not merged into one entry, hence the order 1, 2, 1
// and its two records.
TEST_F(TLoggerTest, EveryWriterIsOfferedEveryRecordInAttachOrderWhateverItsLevel) {
  std::vector<int> order;
  auto quiet = std::make_shared<TRecordingWriter>(0, &order, 1);
  auto loud = std::make_shared<TRecordingWriter>(7, &order, 2);
  logger.AddWriter(quiet);
  logger.AddWriter(loud);
  logger.AddWriter(quiet);
  // Equal addresses show that the list is handed out by reference, not as a fresh copy.
  EXPECT_EQ(&logger.GetLogWriters(), &logger.GetLogWriters());
  ASSERT_EQ(logger.GetLogWriters().size(), 3u);
  EXPECT_EQ(logger.GetLogWriters()[1], loud);

  logger.LogDebug(u"debug");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
  ASSERT_EQ(quiet->records.size(), 2u);
  EXPECT_EQ(quiet->records[0].timestamp, loud->records[0].timestamp);
  EXPECT_EQ(quiet->records[1].message, u"debug");
  logger.Close();  // detaches the writers before `order` goes
}

TEST_F(TLoggerTest, CloseLogsTheStatisticsThenClosesAndDetachesEveryWriter) {
  auto first = std::make_shared<TRecordingWriter>(6);
  auto second = std::make_shared<TRecordingWriter>(7);
  logger.AddWriter(first);
  logger.AddWriter(second);
  logger.AddWriter(first);
  logger.LogError(u"e");
  for (int i = 0; i < 42; ++i) logger.LogInfo(u"i");
  for (int i = 0; i < 3; ++i) logger.LogDebug(u"d");

  logger.Close();

  // The statistics message has severity 6 itself, yet Info reads 42 and not 43, so the text must
  // be formed before that message is counted.
  const Text expected =
      u"[Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:1  Warning:0  Notice:0  Info:42  Debug:3";
  for (const auto& writer : {first, second}) {
    ASSERT_FALSE(writer->records.empty());
    EXPECT_EQ(writer->records.back().message, expected);
    EXPECT_EQ(writer->records.back().severity, 6);
  }
  // Close works per entry in the list, not per distinct writer: attached twice means closed twice.
  EXPECT_EQ(first->closeCount, 2);
  EXPECT_EQ(second->closeCount, 1);
  EXPECT_TRUE(logger.GetLogWriters().empty());
  // The reset has to follow the statistics message, or Info would be left at 1.
  for (int severity = 0; severity < 8; ++severity) EXPECT_EQ(logger.GetMessageCount(severity), 0);
}

TEST_F(TLoggerTest, CloseTwiceAndAfterNothingLoggedGivesZeroCountsAndLoggerStaysUsable) {
  auto writer = std::make_shared<TRecordingWriter>();
  logger.AddWriter(writer);
  logger.Close();
  // Finds no writers any more, so neither a second statistics record nor a second close reaches
  // `writer`.
  logger.Close();
  ASSERT_EQ(writer->records.size(), 1u);
  EXPECT_EQ(writer->records[0].message,
            u"[Logger] Statistics:  Emergency:0  Alert:0  Critical:0  Error:0  Warning:0  Notice:0  Info:0  Debug:0");
  EXPECT_EQ(writer->closeCount, 1);

  auto later = std::make_shared<TRecordingWriter>();
  logger.AddWriter(later);
  logger.LogNotice(u"after close");
  EXPECT_EQ(writer->records.size(), 1u);
  ASSERT_EQ(later->records.size(), 1u);
  EXPECT_EQ(logger.GetMessageCount(5), 1);
}

TEST_F(TLoggerTest, HostIsANameNotAnAddress) {
  const std::string host = Ascii(originalHost);
  EXPECT_FALSE(host.empty());
  unsigned char address[16];
  // inet_pton returns 1 only when the text parses as an address. Sixteen bytes hold an IPv6
  // address; IPv4 fills four of them.
  EXPECT_NE(inet_pton(AF_INET, host.c_str(), address), 1) << host;
  EXPECT_NE(inet_pton(AF_INET6, host.c_str(), address), 1) << host;
}

// Empty overrides make the base class instantiable, so the tests see only what it supplies itself.
class TTestWriter : public TLogWriter {
 public:
  void Write(const TLoggerMessage&) override {}
  void Close() override {}
};

TEST(TLogWriterTest, SetLevelTakesOnlyTheEightSeverities) {
  TTestWriter writer;
  EXPECT_EQ(writer.GetLevel(), 0);
  for (int level : {7, 3, 0, 6}) {
    writer.SetLevel(level);
    EXPECT_EQ(writer.GetLevel(), level);
  }
  for (int level : {8, -1, INT_MIN, INT_MAX}) {
    writer.SetLevel(level);
    EXPECT_EQ(writer.GetLevel(), 6) << level;
  }
}

TEST(TLogWriterTest, SeverityToStringNamesTheEightSeverities) {
  const Text names[] = {u"Emergency", u"Alert", u"Critical", u"Error",
                        u"Warning",   u"Notice", u"Info",    u"Debug"};
  TTestWriter writer;
  for (int severity = 0; severity < 8; ++severity) {
    EXPECT_EQ(writer.SeverityToString(severity), names[severity]);
    EXPECT_EQ(TLogWriter::severityDescriptions[severity], names[severity]);
  }
  // Just outside the table the lookup must give an empty text instead of indexing it.
  EXPECT_EQ(writer.SeverityToString(-1), u"");
  EXPECT_EQ(writer.SeverityToString(8), u"");
}

}  // namespace
