#pragma once
// The shared logger: stamps messages with time and host and offers them to
// every attached writer. One thread at a time may use it.

#include <array>
#include <memory>
#include <vector>

#include "platform/text.h"

class TLogWriter;

// One log record, made by the logger and only read by the writers.
struct TLoggerMessage {
  Text host;
  Text message;
  int severity = 0;
  Text timestamp;
};

class TLogger {
 public:
  // Throws std::logic_error "Cannot create multiple instances of Singleton Type"
  // when the shared instance already exists.
  TLogger();
  virtual ~TLogger() = default;
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  static TLogger& GetInstance();

  virtual void AddWriter(std::shared_ptr<TLogWriter> writer);
  virtual void Close();
  virtual Text CreateTimestamp();
  virtual Text GetHost();
  virtual std::vector<std::shared_ptr<TLogWriter>>& GetLogWriters();
  virtual int GetMessageCount(int severity);
  virtual void LogAlert(const Text& message);
  virtual void LogCritical(const Text& message);
  virtual void LogDebug(const Text& message);
  virtual void LogEmergency(const Text& message);
  virtual void LogError(const Text& message);
  virtual void LogInfo(const Text& message);
  virtual void LogMessage(int severity, const Text& message);
  virtual void LogNotice(const Text& message);
  virtual void LogWarning(const Text& message);
  virtual void ResetStatistics();
  virtual void SetHost(const Text& host);

 private:
  Text _host;
  std::vector<std::shared_ptr<TLogWriter>> _logWriters;
  std::array<int, 8> _messageCounts{};
  static TLogger* _instance;
};

// The same operations on the shared logger.
void LogEmergency(const Text& message);
void LogAlert(const Text& message);
void LogCritical(const Text& message);
void LogError(const Text& message);
void LogWarning(const Text& message);
void LogNotice(const Text& message);
void LogInfo(const Text& message);
void LogDebug(const Text& message);
