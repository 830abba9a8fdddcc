/*
 * Turns each message into one record with time, severity and host, hands it to the attached
 * writers in the order they were added, and counts it by severity. The named log methods and the
 * free functions all end in LogMessage; the free functions reach it through the shared instance,
 * which the first use creates. Close reports the counts, then detaches the writers.
 */
#include "logging/logger.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <cstdlib>
#include <stdexcept>

#include "logging/log_writer.h"
#include "platform/network.h"

TLogger* TLogger::_instance = nullptr;

namespace {

// Writes value as count zero-padded decimal digits at text[at].
void PutDigits(Text& text, std::size_t at, int count, int value) {
  // Fills from the last digit backwards: value 7 with count 2 gives "07". Digits beyond count are
  // dropped.
  for (int i = count - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char16_t>(u'0' + value % 10);
}

}  // namespace

TLogger::TLogger() {
  // GetInstance sets _instance only after this constructor returns, so its own call passes the
  // check.
  if (_instance != nullptr)
    throw std::logic_error("Cannot create multiple instances of Singleton Type");
  _host = LookUpHostName();
}

TLogger& TLogger::GetInstance() {
  // Never destroyed: the logger lives until the process ends, and no static
  // destructor may race a thread that still logs.
  if (_instance == nullptr) _instance = new TLogger();
  return *_instance;
}

void TLogger::AddWriter(std::shared_ptr<TLogWriter> writer) { _logWriters.push_back(std::move(writer)); }

// The statistics go out before the writers are closed, since they travel through them as an Info
// message. That message is not in its own figures, as LogMessage counts after writing. Later
// messages reach no writer until one is added again.
void TLogger::Close() {
  Text statistics;
  for (int severity = 0; severity < 8; ++severity) {
    if (severity > 0) statistics += u"  ";
    statistics += TLogWriter::severityDescriptions[severity] + u":" + ToText(_messageCounts[severity]);
  }
  LogInfo(u"[Logger] Statistics:  " + statistics);
  for (const auto& writer : _logWriters) writer->Close();
  _logWriters.clear();
  ResetStatistics();
}

Text TLogger::CreateTimestamp() {
  using boost::posix_time::ptime;
  // One clock reading serves both views, so they never straddle a second.
  const ptime utc = boost::posix_time::from_time_t(std::time(nullptr));
  const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
  // Both times carry no zone, so their difference is the local offset from UTC. An offset of -210
  // minutes gives the sign '-', then 210 / 60 = 3 and 210 % 60 = 30, ending the stamp in "-03:30".
  // The absolute value keeps the digits positive, and the template's '+' stands for zero and
  // above.
  const long offsetMinutes = (local - utc).total_seconds() / 60;
  const long absoluteMinutes = std::labs(offsetMinutes);
  const auto date = local.date();
  const auto time = local.time_of_day();
  // Every message is stamped, so the digits are written by hand: a formatted
  // print costs several times the rest of the stamp.
  Text text(u"0000-00-00T00:00:00+00:00");
  PutDigits(text, 0, 4, static_cast<int>(date.year()));
  PutDigits(text, 5, 2, static_cast<int>(date.month()));
  PutDigits(text, 8, 2, static_cast<int>(date.day()));
  PutDigits(text, 11, 2, static_cast<int>(time.hours()));
  PutDigits(text, 14, 2, static_cast<int>(time.minutes()));
  PutDigits(text, 17, 2, static_cast<int>(time.seconds()));
  if (offsetMinutes < 0) text[19] = u'-';
  PutDigits(text, 20, 2, static_cast<int>(absoluteMinutes / 60));
  PutDigits(text, 23, 2, static_cast<int>(absoluteMinutes % 60));
  return text;
}

Text TLogger::GetHost() { return _host; }

// Hands out the live list, not a copy: changes to it decide who gets the next message.
std::vector<std::shared_ptr<TLogWriter>>& TLogger::GetLogWriters() { return _logWriters; }

int TLogger::GetMessageCount(int severity) {
  return severity >= 0 && severity < 8 ? _messageCounts[severity] : 0;
}

void TLogger::LogAlert(const Text& message) { LogMessage(1, message); }
void TLogger::LogCritical(const Text& message) { LogMessage(2, message); }
void TLogger::LogDebug(const Text& message) { LogMessage(7, message); }
void TLogger::LogEmergency(const Text& message) { LogMessage(0, message); }
void TLogger::LogError(const Text& message) { LogMessage(3, message); }
void TLogger::LogInfo(const Text& message) { LogMessage(6, message); }
void TLogger::LogNotice(const Text& message) { LogMessage(5, message); }
void TLogger::LogWarning(const Text& message) { LogMessage(4, message); }

// A severity outside 0 to 7 is neither written nor counted, which also keeps the index into
// _messageCounts in range. The count includes messages that the writers' levels hold back.
void TLogger::LogMessage(int severity, const Text& message) {
  if (severity < 0 || severity > 7) return;
  TLoggerMessage record;
  record.timestamp = CreateTimestamp();
  record.severity = severity;
  record.message = message;
  record.host = GetHost();
  for (const auto& writer : _logWriters) writer->Write(record);
  ++_messageCounts[severity];
}

void TLogger::ResetStatistics() { _messageCounts = {}; }

// Affects later records only; each record takes its own copy of the host.
void TLogger::SetHost(const Text& host) { _host = host; }

void LogEmergency(const Text& message) { TLogger::GetInstance().LogEmergency(message); }
void LogAlert(const Text& message) { TLogger::GetInstance().LogAlert(message); }
void LogCritical(const Text& message) { TLogger::GetInstance().LogCritical(message); }
void LogError(const Text& message) { TLogger::GetInstance().LogError(message); }
void LogWarning(const Text& message) { TLogger::GetInstance().LogWarning(message); }
void LogNotice(const Text& message) { TLogger::GetInstance().LogNotice(message); }
void LogInfo(const Text& message) { TLogger::GetInstance().LogInfo(message); }
void LogDebug(const Text& message) { TLogger::GetInstance().LogDebug(message); }
