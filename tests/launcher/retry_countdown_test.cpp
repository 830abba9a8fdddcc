/*
 * Checks how a Retry-After value becomes a number of seconds, and how the retry countdown is then
 * drawn from a window. Two tests run tables of cases with the clock passed in, and the second also
 * replaces the random draw, so their results are exact. The last one draws from the program's own
 * source and checks its range.
 */
#include "launcher/pipeline/retry_countdown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/constants.h"

namespace {

// 1994-11-06 08:49:37 UTC, the date of the HTTP examples.
constexpr std::time_t EXAMPLE = 784111777;

TEST(RetryAfterSecondsTest, ReadsSecondsAndEveryDateForm) {
  struct TCase {
    std::string value;
    std::time_t now;
    // Empty for a value that cannot be read, which differs from 0, a valid wait.
    std::optional<std::int64_t> seconds;
  };
  // The 20-digit number exceeds 64 bits and must give the maximum, not overflow.
  const std::vector<TCase> cases = {
      {"120", 0, 120},
      {" 30 ", 0, 30},
      {"0", 0, 0},
      {"99999999999999999999", 0, RETRY_AFTER_MAX_SECONDS},
      {"Sun, 06 Nov 1994 08:49:37 GMT", EXAMPLE - 90, 90},
      {"Sunday, 06-Nov-94 08:49:37 GMT", EXAMPLE - 90, 90},
      {"Sun Nov  6 08:49:37 1994", EXAMPLE - 90, 90},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599 - 5, 5},
      // A date gone by: come back at once (the bounds then apply).
      {"Sun, 06 Nov 1994 08:49:37 GMT", EXAMPLE + 3600, 0},
      {"", 0, std::nullopt},
      {"-5", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", EXAMPLE, std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", EXAMPLE, std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", EXAMPLE, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", EXAMPLE, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfterSeconds(c.value, c.now), c.seconds);
  }
}

TEST(RetryCountdownTest, DrawsFromTheWindowOrAfterTheBoundedRetryAfter) {
  struct TCase {
    std::string retryAfter;
    std::pair<int, int> window;
  };
  // Unreadable values get the default window. Others are held to 10 to 480, with a quarter added
  // for the top: 3 becomes 10, and 12.5 is cut to 12.
  const std::vector<TCase> cases = {
      {"", {45, 75}},       {"later", {45, 75}}, {"60", {60, 75}},  {"3", {10, 12}},
      {"480", {480, 600}},  {"100000", {480, 600}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    std::pair<int, int> asked;
    // Records the bounds and returns the upper one, so the count must be the drawn value
    // unchanged.
    const int count = RetryCountdownSeconds(c.retryAfter, 0, [&](int low, int high) {
      asked = {low, high};
      return high;
    });
    EXPECT_EQ(asked, c.window);
    EXPECT_EQ(count, c.window.second);
  }
}

// The program's own source stays inside the window and reaches both ends.
TEST(RetryCountdownTest, ProgramsSourceCoversTheWindow) {
  SetSpreadSource(nullptr);
  std::vector<int> seen(RETRY_SPREAD_HIGH_SECONDS + 1);
  // With 31 possible counts, an even draw gives each about 97 hits.
  for (int i = 0; i < 3000; ++i) {
    const int count = RetryCountdownSeconds("", 0, SpreadSource());
    // ASSERT ends the test before a count out of range could index past the vector.
    ASSERT_GE(count, RETRY_SPREAD_LOW_SECONDS);
    ASSERT_LE(count, RETRY_SPREAD_HIGH_SECONDS);
    ++seen[count];
  }
  for (int count = RETRY_SPREAD_LOW_SECONDS; count <= RETRY_SPREAD_HIGH_SECONDS; ++count)
    EXPECT_GT(seen[count], 0) << count;
}

}  // namespace
