/*
 * Checks the exact bytes the console writer puts on standard output. A test sets level and flags
 * on a fresh writer, passes it a prepared record, and compares what was captured during that one
 * Write.
 */
#include "logging/console_log_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/logging/logging_test_support.h"
#include "tests/support/stdout_capture.h"

namespace {

// The bytes as they reach the file, so that a "\r\r\n" shows.
std::string Printed(TConsoleLogWriter& writer, const TLoggerMessage& record) {
  return CaptureStdoutBytes([&] { writer.Write(record); });
}

TEST(TConsoleLogWriterTest, DefaultsPrintOnlyEmergencyRecordsAsTheBareMessage) {
  TConsoleLogWriter writer;
  EXPECT_EQ(writer.GetLevel(), 0);
  EXPECT_EQ(Printed(writer, Record(0, u"down")), "down\r\n");
  for (int severity = 1; severity < 8; ++severity) EXPECT_EQ(Printed(writer, Record(severity)), "") << severity;
}

TEST(TConsoleLogWriterTest, FlagsChooseTimestampAndSeverityButNeverTheHost) {
  // Any value but 0 turns a flag on, as -1 and 2 show. With both on, the timestamp comes before
  // the severity.
  const struct {
    int displaySeverity;
    int displayTimestamp;
    const char* line;
  } cases[] = {
      {0, 0, "Launcher version: 1.0.1\r\n"},
      {1, 0, "Info: Launcher version: 1.0.1\r\n"},
      {0, 1, "2024-03-05T14:07:09+01:00 Launcher version: 1.0.1\r\n"},
      {1, 1, "2024-03-05T14:07:09+01:00 Info: Launcher version: 1.0.1\r\n"},
      {-1, 2, "2024-03-05T14:07:09+01:00 Info: Launcher version: 1.0.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TConsoleLogWriter writer;
    // A new writer has level 0 and would drop the Info record, whose severity is 6.
    writer.SetLevel(7);
    writer.ShowSeverity(c.displaySeverity);
    writer.ShowTimestamp(c.displayTimestamp);
    EXPECT_EQ(Printed(writer, Record(6)), c.line);
  }
}

TEST(TConsoleLogWriterTest, PrintsUtf8AndTheMessageUnchanged) {
  TConsoleLogWriter writer;
  writer.SetLevel(7);
  writer.ShowSeverity(1);
  // The last character is a surrogate pair in UTF-16 and has to come out as one four-byte UTF-8
  // sequence.
  EXPECT_EQ(Printed(writer, Record(7, u"caf\u00e9 \u20ac \U0001F600")),
            "Debug: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n");
  // The inner line feed stays a single byte; CR LF is added at the end alone. Of the two blanks
  // after the colon, one belongs to the message.
  EXPECT_EQ(Printed(writer, Record(3, u" a\nb ")), "Error:  a\nb \r\n");
  EXPECT_EQ(Printed(writer, Record(3, u"")), "Error: \r\n");
}

TEST(TConsoleLogWriterTest, CloseChangesNothing) {
  TConsoleLogWriter writer;
  writer.Close();
  EXPECT_EQ(Printed(writer, Record(0, u"still here")), "still here\r\n");
}

}  // namespace
