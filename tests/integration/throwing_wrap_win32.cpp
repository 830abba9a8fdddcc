// Linked into a copy of the Windows launcher with
// -Wl,--wrap=curl_easy_perform: the chosen call throws
// (throwing_transfer.h); every other goes to libcurl.

#include <curl/curl.h>

#include "tests/integration/throwing_transfer.h"

extern "C" CURLcode __real_curl_easy_perform(CURL* handle);
extern "C" CURLcode __wrap_curl_easy_perform(CURL* handle) {
  ThrowAtTheChosenCall();
  return __real_curl_easy_perform(handle);
}
