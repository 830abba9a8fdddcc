// Loaded into the real launcher with LD_PRELOAD: the call of curl_easy_perform
// whose number ONDARO_THROW_AT_CALL gives (1 for the first) throws
// std::bad_alloc instead of transferring, as an allocation that fails deep
// inside a request would. Every other call goes to libcurl.

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" CURLcode curl_easy_perform(CURL* handle) {
  static std::atomic<int> calls{0};
  static const char* setting = std::getenv("ONDARO_THROW_AT_CALL");
  static const int throwAt = setting ? std::atoi(setting) : 0;
  if (++calls == throwAt) throw std::bad_alloc();
  static auto* real = reinterpret_cast<CURLcode (*)(CURL*)>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  return real(handle);
}
