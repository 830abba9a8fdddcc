#include "logging/syslog_log_writer.h"

#include <string>

#include "platform/app_title.h"
#include "platform/network.h"

const Text TSyslogLogWriter::DEFAULT_SERVER = u"127.0.0.1";

namespace {

constexpr std::size_t MAX_MESSAGE_LENGTH = 1024;
constexpr std::size_t MAX_APP_NAME_LENGTH = 48;
// Priority values from here on do not exist; they are sent as 0.
constexpr int PRIORITY_LIMIT = 192;

}  // namespace

TSyslogLogWriter::TSyslogLogWriter() : _server(DEFAULT_SERVER) {}

TSyslogLogWriter::~TSyslogLogWriter() { Close(); }

void TSyslogLogWriter::Close() {
  if (_stream == NO_UDP_SOCKET) return;
  CloseUdpSocket(_stream);
  _stream = NO_UDP_SOCKET;
}

// Sending is fire and forget: a socket that cannot be opened loses this
// message (the next one tries again), and send failures are ignored, as UDP
// reports no delivery anyway. A message after Close opens a fresh socket.
void TSyslogLogWriter::Write(const TLoggerMessage& message) {
  if (!Passes(message)) return;
  if (_stream == NO_UDP_SOCKET) OpenSyslogStream();
  if (_appName.empty()) FormatAppName();
  if (_stream == NO_UDP_SOCKET) return;
  int priority = message.severity + 8 * _facility;
  if (priority >= PRIORITY_LIMIT) priority = 0;
  Text text = u"<" + ToText(priority) + u">" + ToText(SYSLOG_VERSION) + u" " + message.timestamp + u" " +
              message.host + u" " + _appName + u" - - - " + message.message;
  if (text.size() > MAX_MESSAGE_LENGTH) text.resize(MAX_MESSAGE_LENGTH);
  const std::string bytes = ToLowBytes(text);
  SendDatagram(_stream, bytes);
}

void TSyslogLogWriter::FormatAppName() {
  for (const char16_t character : GetApplicationTitle())
    _appName += character >= 33 && character <= 126 ? character : u'_';
  if (_appName.size() > MAX_APP_NAME_LENGTH) _appName.resize(MAX_APP_NAME_LENGTH);
}

void TSyslogLogWriter::OpenSyslogStream() { _stream = OpenUdpSocket(_server, _udpPort); }

void TSyslogLogWriter::SetFacility(int facility) {
  if (facility >= 0 && facility <= 23) _facility = facility;
}

void TSyslogLogWriter::SetServer(const Text& server) { _server = server; }

void TSyslogLogWriter::SetUdpPort(int port) { _udpPort = port; }
