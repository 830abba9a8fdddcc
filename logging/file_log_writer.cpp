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
  // The line's bytes go straight into a buffer kept between lines (no
  // allocation once it has grown to the longest line) and leave through the
  // unbuffered stream in one write to the system, whatever their length.
  _line.clear();
  AppendLowBytes(message.timestamp);
  _line += ' ';
  AppendLowBytes(message.host);
  _line += ' ';
  if (_displaySeverity != 0) {
    AppendLowBytes(SeverityToString(message.severity));
    _line += ": ";
  }
  AppendLowBytes(message.message);
  _line += "\r\n";
  std::fwrite(_line.data(), 1, _line.size(), _stream);
  std::fflush(_stream);
}

void TFileLogWriter::AppendLowBytes(std::u16string_view text) {
  const std::size_t start = _line.size();
  _line.resize(start + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) _line[start + i] = static_cast<char>(text[i] & 0xFF);
}

void TFileLogWriter::OpenLogFile() {
  _stream = _overwrite == 1 || !PathExists(_filename) ? OpenForWriting(_filename)
                                                       : OpenForAppending(_filename);
  // Each line is one whole write to the system, never held back or split up
  // by the stream's own buffer: a killed process has lost no logged line.
  if (_stream != nullptr) std::setvbuf(_stream, nullptr, _IONBF, 0);
}

void TFileLogWriter::SetFilename(const Text& filename) { _filename = filename; }

void TFileLogWriter::SetOverwrite(int overwrite) { _overwrite = overwrite; }

void TFileLogWriter::ShowSeverity(int displaySeverity) { _displaySeverity = displaySeverity; }
