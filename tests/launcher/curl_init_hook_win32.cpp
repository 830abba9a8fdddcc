#include "tests/launcher/curl_init_hook.h"

#include <curl/curl.h>

std::atomic<bool> failHandleCreation{false};

// Linked with -Wl,--wrap=curl_easy_init: every call lands here.
extern "C" CURL* __real_curl_easy_init();
extern "C" CURL* __wrap_curl_easy_init() { return failHandleCreation ? nullptr : __real_curl_easy_init(); }
