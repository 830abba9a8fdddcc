#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "tests/launcher/curl_init_hook.h"

extern "C" CURL* curl_easy_init() {
  if (failHandleCreation) return nullptr;
  using TEasyInit = CURL* (*)();
  static const auto realEasyInit = reinterpret_cast<TEasyInit>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return realEasyInit();
}

// The name in parentheses: curl.h may define a checking macro of that name.
// The value's type follows from the option's number, as in libcurl.
extern "C" CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  using TEasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto realSetopt = reinterpret_cast<TEasySetopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
    NoteOption(option, value);
    result = realSetopt(handle, option, value);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = realSetopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = realSetopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}
