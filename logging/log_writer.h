#pragma once
// The base of all log writers: a level and the severity names.

#include <array>

#include "logging/logger.h"

class TLogWriter {
 public:
  virtual ~TLogWriter() = default;

  virtual void Close() = 0;
  virtual int GetLevel();
  // Ignores values outside 0 to 7.
  virtual void SetLevel(int level);
  // "" outside 0 to 7.
  virtual Text SeverityToString(int severity);
  virtual void Write(const TLoggerMessage& message) = 0;

  static const std::array<Text, 8> severityDescriptions;

 protected:
  TLogWriter() = default;
  // The level rule: a record passes when its severity is at most _level.
  bool Passes(const TLoggerMessage& message) const { return message.severity <= _level; }

  int _level = 0;
};
