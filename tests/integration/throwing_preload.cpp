// Loaded into the real launcher with LD_PRELOAD: the chosen call of
// curl_easy_perform throws (throwing_transfer.h); every other goes to libcurl.

#include <curl/curl.h>
#include <dlfcn.h>

#include "tests/integration/throwing_transfer.h"

extern "C" CURLcode curl_easy_perform(CURL* handle) {
  ThrowAtTheChosenCall();
  static auto* real = reinterpret_cast<CURLcode (*)(CURL*)>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  return real(handle);
}
