/*
 * Wraps another log writer and escapes control characters in each message before passing it on.
 * Messages without any go through untouched; otherwise a changed copy is sent.
 */
#include "launcher/report/one_line_log_writer.h"

#include <utility>

namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

Text HexEscape(char16_t c) {
  static constexpr char16_t DIGITS[] = u"0123456789ABCDEF";
  // Two digits suffice, since IsControl accepts nothing above U+009F: U+009B gives 9 and B, hence
  // "\x9B".
  return Text{u'\\', u'x', DIGITS[(c >> 4) & 0xF], DIGITS[c & 0xF]};
}

}  // namespace

Text EscapeControlCharacters(const Text& text) {
  Text escaped;
  escaped.reserve(text.size());
  for (const char16_t c : text) {
    if (!IsControl(c))
      escaped += c;
    else if (c == u'\r')
      escaped += u"\\r";
    else if (c == u'\n')
      escaped += u"\\n";
    else if (c == u'\t')
      escaped += u"\\t";
    else
      escaped += HexEscape(c);
  }
  return escaped;
}

TOneLineLogWriter::TOneLineLogWriter(std::shared_ptr<TLogWriter> inner) : _inner(std::move(inner)) {}

void TOneLineLogWriter::Close() { _inner->Close(); }

int TOneLineLogWriter::GetLevel() { return _inner->GetLevel(); }

// The level is kept in the wrapped writer alone, so GetLevel and SetLevel cannot disagree with the
// filter it applies.
void TOneLineLogWriter::SetLevel(int level) { _inner->SetLevel(level); }

void TOneLineLogWriter::Write(const TLoggerMessage& message) {
  bool plain = true;
  for (const char16_t c : message.message) plain = plain && !IsControl(c);
  if (plain) return _inner->Write(message);
  // The caller's message is const, so the text is replaced in a copy that keeps the record's other
  // fields.
  TLoggerMessage oneLine = message;
  oneLine.message = EscapeControlCharacters(message.message);
  _inner->Write(oneLine);
}
