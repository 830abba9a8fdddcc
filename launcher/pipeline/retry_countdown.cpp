/*
 * Turns a Retry-After value into the number of seconds to count down. RetryCountdownSeconds gets
 * the wait from RetryAfterSeconds, which takes plain digits as seconds and sends anything else to
 * ReadDate; a value that neither accepts falls back to a random draw. The date readers share one
 * position, moved past each piece as it matches, and give up at the first mismatch. Draws come
 * from a mutex-guarded generator unless SetSpreadSource has installed another source.
 */
#include "launcher/pipeline/retry_countdown.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <string>

#include "launcher/constants.h"

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // very end of the counted year and shifts no later month.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Months run from March as 0, and the factor 153 / 5 reproduces their lengths of 30 and 31 days.
  // For 6 November: (153 * 8 + 2) / 5 = 245, then + 6 - 1 gives day 250.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days; 719468 days lie between 0000-03-01 and 1970-01-01, which
  // so becomes day 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Reads a run of exactly `count` digits (count 0: one or more) at pos.
std::optional<int> Digits(std::string_view text, std::size_t& pos, std::size_t count) {
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && (count == 0 || end - pos < count)) ++end;
  // Nine digits at most, so that stoi cannot overflow an int. On failure pos stays where it was.
  if (end == pos || (count != 0 && end - pos != count) || end - pos > 9) return std::nullopt;
  const int value = std::stoi(std::string(text.substr(pos, end - pos)));
  pos = end;
  return value;
}

bool Expect(std::string_view text, std::size_t& pos, std::string_view what) {
  // substr throws when pos lies past the end; pos only ever moves over text already found, so it
  // is at most the size.
  if (text.substr(pos, what.size()) != what) return false;
  pos += what.size();
  return true;
}

std::optional<unsigned> Month(std::string_view text, std::size_t& pos) {
  for (std::size_t i = 0; i < MONTHS.size(); ++i) {
    if (Expect(text, pos, MONTHS[i])) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

struct TDate {
  int year = 0;
  unsigned month = 0;
  int day = 0, hour = 0, minute = 0, second = 0;
};

bool ReadClock(std::string_view text, std::size_t& pos, TDate& date) {
  const auto hour = Digits(text, pos, 2);
  if (!hour || !Expect(text, pos, ":")) return false;
  const auto minute = Digits(text, pos, 2);
  if (!minute || !Expect(text, pos, ":")) return false;
  const auto second = Digits(text, pos, 2);
  if (!second) return false;
  date.hour = *hour, date.minute = *minute, date.second = *second;
  return true;
}

// After the day name: "06 Nov 1994 08:49:37 GMT" (IMF-fixdate),
// "06-Nov-94 08:49:37 GMT" (RFC 850) or "Nov  6 08:49:37 1994" (asctime).
std::optional<TDate> ReadDate(std::string_view text) {
  std::size_t pos = text.find(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  TDate date;
  // Only asctime has the month straight after the day name. A failed Month leaves pos alone, so
  // the other two forms are read from the same place.
  if (const auto month = Month(text, pos)) {
    date.month = *month;
    if (!Expect(text, pos, " ")) return std::nullopt;
    if (pos < text.size() && text[pos] == ' ') ++pos;
    const auto day = Digits(text, pos, 0);
    if (!day || !Expect(text, pos, " ") || !ReadClock(text, pos, date) || !Expect(text, pos, " ")) return std::nullopt;
    const auto year = Digits(text, pos, 4);
    if (!year || pos != text.size()) return std::nullopt;
    date.day = *day, date.year = *year;
    return date;
  }
  const auto day = Digits(text, pos, 2);
  if (!day) return std::nullopt;
  date.day = *day;
  // The separator after the day tells the two remaining forms apart, and with them the width of
  // the year.
  const bool obsolete = pos < text.size() && text[pos] == '-';
  if (!Expect(text, pos, obsolete ? "-" : " ")) return std::nullopt;
  const auto month = Month(text, pos);
  if (!month || !Expect(text, pos, obsolete ? "-" : " ")) return std::nullopt;
  date.month = *month;
  const auto year = Digits(text, pos, obsolete ? 2 : 4);
  if (!year || !Expect(text, pos, " ") || !ReadClock(text, pos, date) || !Expect(text, pos, " GMT"))
    return std::nullopt;
  if (pos != text.size()) return std::nullopt;
  // A two-digit year more than 50 years ahead is in the past century.
  date.year = obsolete ? (*year < 70 ? 2000 + *year : 1900 + *year) : *year;
  return date;
}

TSpreadSource& CurrentSource() {
  static TSpreadSource source;
  return source;
}

int DrawFromGenerator(int low, int high) {
  static std::mutex lock;
  static std::mt19937 generator = [] {
    std::random_device entropy;
    const auto clock = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::seed_seq seed{entropy(), entropy(), clock};
    return std::mt19937(seed);
  }();
  // Drawing changes the generator's state, so two threads must not draw at once.
  const std::lock_guard<std::mutex> held(lock);
  return std::uniform_int_distribution<int>(low, high)(generator);
}

}  // namespace

std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::time_t now) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Past any bound: only that it is large matters.
    if (value.size() > 9) return RETRY_AFTER_MAX_SECONDS;
    return std::stoll(std::string(value));
  }
  const std::optional<TDate> date = ReadDate(value);
  if (!date || date->month == 0 || date->day < 1 || date->day > 31 || date->hour > 23 || date->minute > 59 ||
      date->second > 60)
    return std::nullopt;
  // For "06 Nov 1994 08:49:37 GMT" the days are 9075, so this is 9075 * 86400 + 31777 = 784111777;
  // with now at 784111700 the result is 77.
  const std::int64_t at = DaysFromCivil(date->year, date->month, static_cast<unsigned>(date->day)) * 86400 +
                          date->hour * 3600 + date->minute * 60 + date->second;
  return std::max<std::int64_t>(0, at - static_cast<std::int64_t>(now));
}

int RetryCountdownSeconds(std::string_view retryAfter, std::time_t now, const TSpreadSource& draw) {
  const std::optional<std::int64_t> asked = RetryAfterSeconds(retryAfter, now);
  if (!asked) return draw(RETRY_SPREAD_LOW_SECONDS, RETRY_SPREAD_HIGH_SECONDS);
  const int bounded = static_cast<int>(
      std::clamp<std::int64_t>(*asked, RETRY_AFTER_MIN_SECONDS, RETRY_AFTER_MAX_SECONDS));
  // The spread only adds, so the draw's range starts at the bounded wait. Integer division leaves
  // no spread when that wait is below the divisor.
  return draw(bounded, bounded + bounded / RETRY_AFTER_SPREAD_DIVISOR);
}

const TSpreadSource& SpreadSource() {
  static const TSpreadSource program = DrawFromGenerator;
  return CurrentSource() ? CurrentSource() : program;
}

void SetSpreadSource(TSpreadSource source) { CurrentSource() = std::move(source); }
