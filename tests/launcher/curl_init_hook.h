#pragma once
// Lets a test make transfer handle creation fail as it would when libcurl
// runs out of resources, and see which time limits a request's handle got;
// otherwise libcurl's own curl_easy_init and curl_easy_setopt do the work.
// Linux interposes the shared library's functions, Windows wraps the static
// ones at link time (--wrap).

#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <vector>

extern std::atomic<bool> failHandleCreation;

// A time or speed limit set on a handle, as curl_easy_setopt got it.
struct TLimitOption {
  CURLoption option;
  long value;
  bool operator==(const TLimitOption&) const = default;
};

// The limits set since the last call (CURLOPT_TIMEOUT, CURLOPT_CONNECTTIMEOUT,
// CURLOPT_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_TIME), in order; clears them.
std::vector<TLimitOption> TakeLimitOptions();

// For the platform's hook: notes the option as it is set, then passes it on
// to libcurl's own curl_easy_setopt (`real`) with its value, whose type
// follows from the option's number, as in libcurl.
using TEasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
CURLcode NoteAndSetOption(TEasySetopt real, CURL* handle, CURLoption option, std::va_list arguments);
