/*
 * Turns the syslog text of the configuration into a host, port and protocol, and hangs a syslog
 * writer for it on the shared logger. Attaching and reporting are separate steps that each parse
 * the same text: AttachLogServer stays silent about a bad one, and LogLogServer later logs either
 * the server in use or the accepted forms.
 */
#include "launcher/report/log_server.h"

#include <memory>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/report/one_line_log_writer.h"
#include "logging/syslog_log_writer.h"

namespace {

constexpr int MAX_PORT = 65535;

bool IsHostCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'.' || c == u'_';
}

std::optional<int> ReadPort(const Text& digits) {
  // Five digits at most keep the value within 99999, so the int cannot overflow before the range
  // check. Leading zeros count as digits: "00514" is 514, "000514" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int value = 0;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  if (value < 1 || value > MAX_PORT) return std::nullopt;
  return value;
}

Text Describe(const TLogServer& server) {
  return (server.tcp ? SYSLOG_TCP_SCHEME : SYSLOG_UDP_SCHEME) + server.host + u":" + ToText(server.port);
}

}  // namespace

std::optional<TLogServer> ParseLogServer(const Text& text) {
  TLogServer server;
  Text rest = text;
  if (rest.starts_with(SYSLOG_TCP_SCHEME)) {
    server.tcp = true;
    rest.erase(0, SYSLOG_TCP_SCHEME.size());
  } else if (rest.starts_with(SYSLOG_UDP_SCHEME)) {
    rest.erase(0, SYSLOG_UDP_SCHEME.size());
  }
  const std::size_t colon = rest.find(u':');
  // Without a colon the count is npos and the whole rest is the host.
  server.host = rest.substr(0, colon);
  server.port = TSyslogLogWriter::DEFAULT_UDP_PORT;
  if (colon != Text::npos) {
    const std::optional<int> port = ReadPort(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    server.port = *port;
  }
  // A "-" is allowed inside the host but not as its first character.
  if (server.host.empty() || server.host[0] == u'-') return std::nullopt;
  for (const char16_t c : server.host) {
    if (!IsHostCharacter(c)) return std::nullopt;
  }
  return server;
}

void AttachLogServer(int level) {
  if (config.syslog.empty()) return;
  const std::optional<TLogServer> server = ParseLogServer(config.syslog);
  if (!server) return;
  auto writer = std::make_shared<TSyslogLogWriter>();
  writer->SetLevel(level);
  writer->SetServer(server->host);
  writer->SetUdpPort(server->port);
  writer->SetTcp(server->tcp);
  // The wrapper escapes line breaks, so one record cannot spread over several lines. The writer is
  // fully set up before the logger gets it.
  logger->AddWriter(std::make_shared<TOneLineLogWriter>(writer));
}

void LogLogServer() {
  if (config.syslog.empty()) return;
  const std::optional<TLogServer> server = ParseLogServer(config.syslog);
  if (server) {
    logger->LogInfo(u"Log server: " + Describe(*server));
    return;
  }
  logger->LogError(u"The syslog element of config.xml, \"" + config.syslog +
                   u"\", names no log server: write host, host:port, udp://host:port or tcp://host:port. "
                   u"This run logs to bootstrap.log only.");
}
