#include "logging/syslog_log_writer.h"

#include <string>

#include "platform/app_title.h"
#include "platform/network.h"

const Text TSyslogLogWriter::DEFAULT_SERVER = u"127.0.0.1";

namespace {

constexpr std::size_t MAX_MESSAGE_LENGTH = 1024;
constexpr std::size_t MAX_APP_NAME_LENGTH = 48;
// What a TCP connection that is slow to come up or to read may hold back;
// later messages are dropped while it is full, so a dead collector costs
// bounded memory.
constexpr std::size_t MAX_PENDING_BYTES = 256 * 1024;
const std::string UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The header one byte per character and MSG as UTF-8 behind its byte order
// mark; the cut to the length limit counts characters of both and never
// splits a character. An empty MSG stays empty.
std::string EncodeMessage(const Text& header, const Text& message, std::size_t limit) {
  if (header.size() >= limit) return ToLowBytes(std::u16string_view(header).substr(0, limit));
  std::u16string_view kept = std::u16string_view(message).substr(0, limit - header.size());
  if (kept.size() < message.size() && !kept.empty() && IsHighSurrogate(kept.back())) kept.remove_suffix(1);
  return ToLowBytes(header) + (kept.empty() ? std::string() : UTF8_BYTE_ORDER_MARK + ToUtf8(kept));
}
// Priority values from here on do not exist; they are sent as 0.
constexpr int PRIORITY_LIMIT = 192;

}  // namespace

TSyslogLogWriter::TSyslogLogWriter() : _server(DEFAULT_SERVER) {}

TSyslogLogWriter::~TSyslogLogWriter() { Close(); }

// What a TCP connection has taken is delivered by the system after the
// close; what it has not taken by now is given up rather than waited for.
void TSyslogLogWriter::Close() {
  if (_stream == NO_NET_SOCKET) return;
  if (_tcp) FlushPending();
  if (_stream != NO_NET_SOCKET) CloseNetSocket(_stream);
  _stream = NO_NET_SOCKET;
  _pending.clear();
}

// Sending is fire and forget: a socket that cannot be opened loses this
// message (the next one tries again), and send failures are ignored, as UDP
// reports no delivery anyway. A message after Close opens a fresh socket.
void TSyslogLogWriter::Write(const TLoggerMessage& message) {
  if (!Passes(message)) return;
  if (_stream == NO_NET_SOCKET) OpenSyslogStream();
  if (_appName.empty()) FormatAppName();
  if (_stream == NO_NET_SOCKET) return;
  int priority = message.severity + 8 * _facility;
  if (priority >= PRIORITY_LIMIT) priority = 0;
  const Text header = u"<" + ToText(priority) + u">" + ToText(SYSLOG_VERSION) + u" " + message.timestamp + u" " +
                      message.host + u" " + _appName + u" - - - ";
  const std::string bytes = EncodeMessage(header, message.message, MAX_MESSAGE_LENGTH);
  if (_tcp)
    SendOverTcp(bytes);
  else
    SendDatagram(_stream, bytes);
}

void TSyslogLogWriter::SendOverTcp(const std::string& message) {
  const std::string frame = std::to_string(message.size()) + " " + message;
  if (_pending.size() + frame.size() <= MAX_PENDING_BYTES) _pending += frame;
  FlushPending();
}

// A failed connection drops what it held; the next message connects anew.
void TSyslogLogWriter::FlushPending() {
  const TConnectionState state = GetConnectionState(_stream);
  if (state == TConnectionState::CONNECTING) return;
  long long sent = -1;
  if (state == TConnectionState::READY) {
    while (!_pending.empty() && (sent = SendWithoutWaiting(_stream, _pending)) > 0)
      _pending.erase(0, static_cast<std::size_t>(sent));
  }
  if (sent >= 0 || _pending.empty()) return;
  CloseNetSocket(_stream);
  _stream = NO_NET_SOCKET;
  _pending.clear();
}

void TSyslogLogWriter::FormatAppName() {
  for (const char16_t character : GetApplicationTitle())
    _appName += character >= 33 && character <= 126 ? character : u'_';
  if (_appName.size() > MAX_APP_NAME_LENGTH) _appName.resize(MAX_APP_NAME_LENGTH);
}

void TSyslogLogWriter::OpenSyslogStream() {
  _stream = _tcp ? OpenTcpConnection(_server, _udpPort) : OpenUdpSocket(_server, _udpPort);
}

void TSyslogLogWriter::SetFacility(int facility) {
  if (facility >= 0 && facility <= 23) _facility = facility;
}

void TSyslogLogWriter::SetServer(const Text& server) { _server = server; }

void TSyslogLogWriter::SetUdpPort(int port) { _udpPort = port; }

void TSyslogLogWriter::SetTcp(bool tcp) { _tcp = tcp; }
