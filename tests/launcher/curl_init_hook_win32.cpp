#include <curl/curl.h>

#include <cstdarg>

#include "tests/launcher/curl_init_hook.h"

// Linked with -Wl,--wrap=curl_easy_init,--wrap=curl_easy_setopt: every call
// lands here.
extern "C" CURL* __real_curl_easy_init();
extern "C" CURL* __wrap_curl_easy_init() { return failHandleCreation ? nullptr : __real_curl_easy_init(); }

// The value's type follows from the option's number, as in libcurl.
extern "C" CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
extern "C" CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
    NoteOption(option, value);
    result = __real_curl_easy_setopt(handle, option, value);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = __real_curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = __real_curl_easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}
