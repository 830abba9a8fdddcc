#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "logging/logger.h"
#include "tests/logging/logging_test_support.h"

// POSIX zone texts (TZ) set the local time the logger stamps with; the
// Windows C runtime knows no such zone rules, so these run on Linux only.

namespace {

// Sets TZ (a POSIX zone text) for the scope and restores the previous zone.
class TScopedTimeZone {
 public:
  explicit TScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) _previous = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TScopedTimeZone() {
    if (_previous) setenv("TZ", _previous->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

 private:
  std::optional<std::string> _previous;
};

std::string Ascii(const Text& text) { return ToUtf8(text); }

struct TZoneCase {
  const char* zone;  // POSIX TZ text: its offset is west of UTC, so signs invert
  long offsetSeconds;
  const char* suffix;
};

// Local date and time of a moment at a fixed offset from UTC.
std::string LocalAt(std::time_t moment, long offsetSeconds) {
  const std::time_t shifted = moment + offsetSeconds;
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

using TLoggerTest = TSharedLoggerTest;

}  // namespace

TEST_F(TLoggerTest, TimestampIsLocalTimeToTheSecondWithTheNumericOffset) {
  const TZoneCase cases[] = {
      {"UTC0", 0, "+00:00"},
      {"<-0330>3:30", -(3 * 3600 + 30 * 60), "-03:30"},
      {"XXX-5:45", 5 * 3600 + 45 * 60, "+05:45"},
      {"EST5", -5 * 3600, "-05:00"},
      {"<+01>-1", 3600, "+01:00"},
      {"<-12>12", -12 * 3600, "-12:00"},
      {"<+14>-14", 14 * 3600, "+14:00"},
      {"<-0030>0:30", -30 * 60, "-00:30"},
      // Summer time the whole year round: one hour ahead of the standard +01:00.
      {"AAA-1BBB,J1/0,J365/25", 2 * 3600, "+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    TScopedTimeZone zone(c.zone);
    const std::time_t before = std::time(nullptr);
    const std::string stamp = Ascii(logger.CreateTimestamp());
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(stamp, std::regex(TIMESTAMP_PATTERN))) << stamp;
    bool matched = false;
    for (std::time_t moment = before; moment <= after; ++moment)
      matched = matched || stamp == LocalAt(moment, c.offsetSeconds) + c.suffix;
    EXPECT_TRUE(matched) << stamp;
  }
}

