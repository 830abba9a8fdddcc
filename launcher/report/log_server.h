#pragma once
// The company's log server named by <syslog> in config.xml: every line of
// bootstrap.log goes to it as well, as one syslog message.

#include <optional>

#include "platform/text.h"

struct TLogServer {
  Text host;
  int port = 0;
  bool tcp = false;
};

// "host", "host:port", "udp://host[:port]" or "tcp://host[:port]"; the host
// a name or an IPv4 address (letters, digits, "-", "." and "_"), the port 1
// to 65535 (514, the syslog port, when left out; TCP too). None for
// anything else.
std::optional<TLogServer> ParseLogServer(const Text& text);

// With config.syslog set, attaches a syslog writer at the given level beside
// the file writer, or logs why the text names no server. Nothing here waits
// for the server.
void AttachLogServer(int level);
// Logs the server in use, after the start-up lines.
void LogLogServer();
