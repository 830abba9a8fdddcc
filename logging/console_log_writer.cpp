#include "logging/console_log_writer.h"

#include <cstdio>

#include "platform/console.h"

void TConsoleLogWriter::Close() {}

void TConsoleLogWriter::Write(const TLoggerMessage& message) {
  if (!Passes(message)) return;
  Text line;
  if (_displayTimestamp != 0) line += message.timestamp + u" ";
  if (_displaySeverity != 0) line += SeverityToString(message.severity) + u": ";
  line += message.message;
  line += u"\r\n";
  const std::string bytes = ToUtf8(line);
  // Each time: whoever redirected stdout since (a freopen, a test's
  // capture) brought the text mode back.
  UseBinaryStandardOutput();
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void TConsoleLogWriter::ShowSeverity(int displaySeverity) { _displaySeverity = displaySeverity; }

void TConsoleLogWriter::ShowTimestamp(int displayTimestamp) { _displayTimestamp = displayTimestamp; }
