#pragma once
// Prints each record as one UTF-8 line on standard output, CRLF-terminated.

#include "logging/log_writer.h"

class TConsoleLogWriter : public TLogWriter {
 public:
  TConsoleLogWriter() = default;

  void Close() override;
  void Write(const TLoggerMessage& message) override;
  virtual void ShowSeverity(int displaySeverity);
  virtual void ShowTimestamp(int displayTimestamp);

 private:
  int _displaySeverity = 0;
  int _displayTimestamp = 0;
};
