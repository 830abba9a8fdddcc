#pragma once
// Keeps each record of the launcher's log on one line, whatever the server
// sent: control characters in the message (line breaks above all, as in an
// HTML error page given as the version text) are written as escapes before
// the record reaches the wrapped writer. Everything else is the wrapped
// writer's: its level, its format, its Close.

#include <memory>

#include "logging/log_writer.h"

// "\r", "\n" and "\t" for those three, "\xHH" (two upper-case hexadecimal
// digits) for every other character below U+0020, U+007F and U+0080 to
// U+009F; all else unchanged. A backslash stays as it is, so that Windows
// paths read as ever.
Text EscapeControlCharacters(const Text& text);

class TOneLineLogWriter : public TLogWriter {
 public:
  explicit TOneLineLogWriter(std::shared_ptr<TLogWriter> inner);

  void Close() override;
  int GetLevel() override;
  void SetLevel(int level) override;
  void Write(const TLoggerMessage& message) override;

 private:
  std::shared_ptr<TLogWriter> _inner;
};
