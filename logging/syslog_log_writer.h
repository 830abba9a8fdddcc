#pragma once
// Sends each record as one RFC 5424 message in one UDP datagram. Failures to
// address the collector or to send are silent.

#include "logging/log_writer.h"
#include "platform/network.h"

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

 private:
  Text _appName;
  int _facility = DEFAULT_FACILITY;
  Text _server;
  TUdpSocket _stream = NO_UDP_SOCKET;  // the connected UDP socket
  int _udpPort = DEFAULT_UDP_PORT;
};
