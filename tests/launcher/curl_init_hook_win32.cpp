/*
 * Receives the calls the linker redirects to the __wrap_ names and reaches libcurl through the
 * __real_ ones.
 */
#include <curl/curl.h>

#include <cstdarg>

#include "tests/launcher/curl_init_hook.h"

// Linked with -Wl,--wrap=curl_easy_init,--wrap=curl_easy_setopt: every call
// lands here.
extern "C" CURL* __real_curl_easy_init();
extern "C" CURL* __wrap_curl_easy_init() { return failHandleCreation ? nullptr : __real_curl_easy_init(); }

extern "C" CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
extern "C" CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  std::va_list arguments;
  va_start(arguments, option);
  // C++ cannot forward `...` directly, so the value travels as a va_list and is passed on typed.
  const CURLcode result = NoteAndSetOption(__real_curl_easy_setopt, handle, option, arguments);
  va_end(arguments);
  return result;
}
