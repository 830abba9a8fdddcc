#include "tests/launcher/curl_init_hook.h"

#include <mutex>

std::atomic<bool> failHandleCreation{false};

namespace {
std::mutex limitsMutex;
std::vector<TLimitOption> limits;
}  // namespace

void NoteOption(CURLoption option, long value) {
  if (option != CURLOPT_TIMEOUT && option != CURLOPT_CONNECTTIMEOUT && option != CURLOPT_LOW_SPEED_LIMIT &&
      option != CURLOPT_LOW_SPEED_TIME)
    return;
  std::lock_guard lock(limitsMutex);
  limits.push_back({option, value});
}

std::vector<TLimitOption> TakeLimitOptions() {
  std::lock_guard lock(limitsMutex);
  std::vector<TLimitOption> taken;
  taken.swap(limits);
  return taken;
}
