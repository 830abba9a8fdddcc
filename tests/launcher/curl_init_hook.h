#pragma once
// Lets a test make transfer handle creation fail as it would when libcurl
// runs out of resources; otherwise libcurl's own curl_easy_init does the
// work. Linux interposes the shared library's function, Windows wraps the
// static one at link time (--wrap).

#include <atomic>

extern std::atomic<bool> failHandleCreation;
