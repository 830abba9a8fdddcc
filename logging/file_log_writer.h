#pragma once
// Writes each record as one line of a file: one byte per character (the low
// eight bits), CRLF, flushed at once. The file is opened at the first line
// that passes the level; while it cannot be opened, lines are dropped and
// each next line tries again.

#include <cstdio>
#include <string>
#include <string_view>

#include "logging/log_writer.h"

class TFileLogWriter : public TLogWriter {
 public:
  static const Text DEFAULT_FILENAME;  // "logfile.log"
  static constexpr int DEFAULT_LEVEL = 3;
  static constexpr int DEFAULT_OVERWRITE = 1;

  TFileLogWriter();
  ~TFileLogWriter() override;

  void Close() override;
  void Write(const TLoggerMessage& message) override;
  virtual void OpenLogFile();
  virtual void SetFilename(const Text& filename);
  virtual void SetOverwrite(int overwrite);
  virtual void ShowSeverity(int displaySeverity);

 private:
  // Each character's low eight bits onto _line.
  void AppendLowBytes(std::u16string_view text);

  int _displaySeverity = 1;
  Text _filename;
  int _overwrite = DEFAULT_OVERWRITE;
  std::FILE* _stream = nullptr;
  std::string _line;  // the bytes of the line being written
};
