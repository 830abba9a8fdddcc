#pragma once
// Sends each record as one RFC 5424 message: in one UDP datagram, or with
// SetTcp over a TCP connection, each message preceded by its length in bytes
// and a blank (RFC 6587 octet counting). The text before MSG goes one byte
// per character; MSG goes as UTF-8 behind a byte order mark (RFC 5424).
// Failures to address the collector, to connect or to send are silent, and
// nothing ever waits for the collector.

#include "logging/log_writer.h"
#include "platform/network.h"

#include <string>

class TSyslogLogWriter : public TLogWriter {
 public:
  static constexpr int DEFAULT_FACILITY = 16;
  static const Text DEFAULT_SERVER;  // "127.0.0.1"
  static constexpr int DEFAULT_UDP_PORT = 514;
  static constexpr int SYSLOG_VERSION = 1;

  TSyslogLogWriter();
  ~TSyslogLogWriter() override;

  void Close() override;
  void Write(const TLoggerMessage& message) override;
  virtual void FormatAppName();
  virtual void OpenSyslogStream();
  virtual void SetFacility(int facility);
  virtual void SetServer(const Text& server);
  virtual void SetUdpPort(int port);
  // TCP instead of UDP to the same server and port. Takes effect only if
  // called before the socket is opened.
  virtual void SetTcp(bool tcp);

 private:
  Text _appName;
  int _facility = DEFAULT_FACILITY;
  Text _server;
  TNetSocket _stream = NO_NET_SOCKET;  // the connected UDP or TCP socket
  int _udpPort = DEFAULT_UDP_PORT;
  bool _tcp = false;
  // TCP: whole framed messages the connection has not taken yet.
  std::string _pending;

  void SendOverTcp(const std::string& message);
  void FlushPending();
};
