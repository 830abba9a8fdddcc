#include "logging/file_log_writer.h"

#include "platform/filesystem.h"

const Text TFileLogWriter::DEFAULT_FILENAME = u"logfile.log";

TFileLogWriter::TFileLogWriter() : _filename(DEFAULT_FILENAME) { _level = DEFAULT_LEVEL; }

TFileLogWriter::~TFileLogWriter() { Close(); }

void TFileLogWriter::Close() {
  if (_stream == nullptr) return;
  std::fflush(_stream);
  std::fclose(_stream);
  _stream = nullptr;
  // A line written after closing opens the file again; it must then follow
  // the lines already there instead of cutting them away.
  _overwrite = 0;
}

void TFileLogWriter::Write(const TLoggerMessage& message) {
  if (!Passes(message)) return;
  if (_stream == nullptr) OpenLogFile();
  // A file that cannot be opened loses this line; the next one tries again.
  if (_stream == nullptr) return;
  Text line = message.timestamp + u" " + message.host + u" ";
  if (_displaySeverity != 0) line += SeverityToString(message.severity) + u": ";
  line += message.message;
  line += u"\r\n";
  const std::string bytes = ToLowBytes(line);
  std::fwrite(bytes.data(), 1, bytes.size(), _stream);
  std::fflush(_stream);
}

void TFileLogWriter::OpenLogFile() {
  _stream = _overwrite == 1 || !PathExists(_filename) ? OpenForWriting(_filename)
                                                       : OpenForAppending(_filename);
}

void TFileLogWriter::SetFilename(const Text& filename) { _filename = filename; }

void TFileLogWriter::SetOverwrite(int overwrite) { _overwrite = overwrite; }

void TFileLogWriter::ShowSeverity(int displaySeverity) { _displaySeverity = displaySeverity; }
