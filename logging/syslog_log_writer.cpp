#include "logging/syslog_log_writer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/app_title.h"

const Text TSyslogLogWriter::DEFAULT_SERVER = u"127.0.0.1";

namespace {

constexpr std::size_t MAX_MESSAGE_LENGTH = 1024;
constexpr std::size_t MAX_APP_NAME_LENGTH = 48;
// Priority values from here on do not exist; they are sent as 0.
constexpr int PRIORITY_LIMIT = 192;

// A numeric IPv4 address as it is, otherwise the first IPv4 address the
// resolver gives for the name.
bool ResolveServer(const std::string& server, in_addr& address) {
  if (inet_pton(AF_INET, server.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

TSyslogLogWriter::TSyslogLogWriter() : _server(DEFAULT_SERVER) {}

TSyslogLogWriter::~TSyslogLogWriter() { Close(); }

void TSyslogLogWriter::Close() {
  if (_stream < 0) return;
  close(_stream);
  _stream = -1;
}

// Sending is fire and forget: a socket that cannot be opened loses this
// message (the next one tries again), and send failures are ignored, as UDP
// reports no delivery anyway. A message after Close opens a fresh socket.
void TSyslogLogWriter::Write(const TLoggerMessage& message) {
  if (!Passes(message)) return;
  if (_stream < 0) OpenSyslogStream();
  if (_appName.empty()) FormatAppName();
  if (_stream < 0) return;
  int priority = message.severity + 8 * _facility;
  if (priority >= PRIORITY_LIMIT) priority = 0;
  Text text = u"<" + ToText(priority) + u">" + ToText(SYSLOG_VERSION) + u" " + message.timestamp + u" " +
              message.host + u" " + _appName + u" - - - " + message.message;
  if (text.size() > MAX_MESSAGE_LENGTH) text.resize(MAX_MESSAGE_LENGTH);
  const std::string bytes = ToLowBytes(text);
  send(_stream, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TSyslogLogWriter::FormatAppName() {
  for (const char16_t character : GetApplicationTitle())
    _appName += character >= 33 && character <= 126 ? character : u'_';
  if (_appName.size() > MAX_APP_NAME_LENGTH) _appName.resize(MAX_APP_NAME_LENGTH);
}

void TSyslogLogWriter::OpenSyslogStream() {
  // A port outside the 16-bit range names no collector; it is not wrapped
  // round to some other port.
  if (_udpPort < 0 || _udpPort > 65535) return;
  sockaddr_in collector{};
  collector.sin_family = AF_INET;
  collector.sin_port = htons(static_cast<std::uint16_t>(_udpPort));
  if (!ResolveServer(ToUtf8(_server), collector.sin_addr)) return;
  const int socketHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketHandle < 0) return;
  if (connect(socketHandle, reinterpret_cast<const sockaddr*>(&collector), sizeof collector) != 0) {
    close(socketHandle);
    return;
  }
  _stream = socketHandle;
}

void TSyslogLogWriter::SetFacility(int facility) {
  if (facility >= 0 && facility <= 23) _facility = facility;
}

void TSyslogLogWriter::SetServer(const Text& server) { _server = server; }

void TSyslogLogWriter::SetUdpPort(int port) { _udpPort = port; }
