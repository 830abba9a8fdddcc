#include "tests/launcher/curl_init_hook.h"

#include <curl/curl.h>
#include <dlfcn.h>

std::atomic<bool> failHandleCreation{false};

extern "C" CURL* curl_easy_init() {
  if (failHandleCreation) return nullptr;
  using TEasyInit = CURL* (*)();
  static const auto realEasyInit = reinterpret_cast<TEasyInit>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return realEasyInit();
}
