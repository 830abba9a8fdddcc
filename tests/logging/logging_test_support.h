#pragma once
// Helpers shared by the logging tests: fixed records, a clean shared logger
// per test, and the time zone switched for a scope.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logging/logger.h"

// The record of the launcher's first line, logged one hour east of UTC.
inline TLoggerMessage Record(int severity, const Text& message = u"Launcher version: 1.0.1",
                             const Text& host = u"WORKSTATION") {
  TLoggerMessage record;
  record.host = host;
  record.message = message;
  record.severity = severity;
  record.timestamp = u"2024-03-05T14:07:09+01:00";
  return record;
}

inline const char* TIMESTAMP_PATTERN = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})";

// The shared logger lives for the whole test program: each test starts and
// ends with it closed (no writers, zero counts) and with its own host name.
class TSharedLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.Close();
    originalHost = logger.GetHost();
  }
  void TearDown() override {
    logger.Close();
    logger.SetHost(originalHost);
  }

  TLogger& logger = TLogger::GetInstance();
  Text originalHost;
};

