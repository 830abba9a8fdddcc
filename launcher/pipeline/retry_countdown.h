#pragma once
// How long the retry dialog counts down before its next attempt. Launchers
// started together (a whole office at nine) must not come back together:
// each countdown is drawn at random from a window around a minute. A server
// that says when to come back (Retry-After, on 503 or 429) is waited for at
// least that long, within bounds, with a spread after it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

// A whole number from low to high, both included.
using TSpreadSource = std::function<int(int low, int high)>;

// Retry-After's value as seconds from now: delay-seconds, or an HTTP-date
// (IMF-fixdate, or the obsolete RFC 850 and asctime forms); a date in the
// past gives 0. None when the value is neither.
std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::time_t now);

// The countdown: from RETRY_SPREAD_LOW_SECONDS to RETRY_SPREAD_HIGH_SECONDS
// without a usable Retry-After; with one, its seconds bounded to
// RETRY_AFTER_MIN_SECONDS .. RETRY_AFTER_MAX_SECONDS plus up to a
// RETRY_AFTER_SPREAD_DIVISOR-th of them more.
int RetryCountdownSeconds(std::string_view retryAfter, std::time_t now, const TSpreadSource& draw);

// The program's source: a generator seeded once from the system's entropy
// and the clock. Tests script it; an empty source restores the program's.
const TSpreadSource& SpreadSource();
void SetSpreadSource(TSpreadSource source);
