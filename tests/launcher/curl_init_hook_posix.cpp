/*
 * Defines libcurl's two functions ahead of the shared library's, looking up the library's own with
 * dlsym to forward to them.
 */
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "tests/launcher/curl_init_hook.h"

extern "C" CURL* curl_easy_init() {
  if (failHandleCreation) return nullptr;
  using TEasyInit = CURL* (*)();
  // RTLD_NEXT searches only the objects after this one; an ordinary lookup could find this
  // function again and recurse endlessly.
  static const auto realEasyInit = reinterpret_cast<TEasyInit>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return realEasyInit();
}

// The name in parentheses: curl.h may define a checking macro of that name.
extern "C" CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  static const auto realSetopt = reinterpret_cast<TEasySetopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  std::va_list arguments;
  va_start(arguments, option);
  const CURLcode result = NoteAndSetOption(realSetopt, handle, option, arguments);
  va_end(arguments);
  return result;
}
