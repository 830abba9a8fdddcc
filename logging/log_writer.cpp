/*
 * Holds a writer's level and turns severity numbers into names.
 */
#include "logging/log_writer.h"

// The position is the severity number, so the order must stay.
const std::array<Text, 8> TLogWriter::severityDescriptions = {
    u"Emergency", u"Alert", u"Critical", u"Error", u"Warning", u"Notice", u"Info", u"Debug"};

int TLogWriter::GetLevel() { return _level; }

void TLogWriter::SetLevel(int level) {
  if (level >= 0 && level <= 7) _level = level;
}

Text TLogWriter::SeverityToString(int severity) {
  return severity >= 0 && severity <= 7 ? severityDescriptions[severity] : Text();
}
