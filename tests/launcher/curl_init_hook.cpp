/*
 * Reads the single variadic argument of a setopt call as the type its option number implies,
 * records it if it is one of four limits, and forwards the call. Notes from all handles share one
 * mutex-guarded list until taken.
 */
#include "tests/launcher/curl_init_hook.h"

#include <mutex>

std::atomic<bool> failHandleCreation{false};

namespace {
std::mutex limitsMutex;
std::vector<TLimitOption> limits;
}  // namespace

namespace {

void NoteOption(CURLoption option, long value) {
  if (option != CURLOPT_TIMEOUT && option != CURLOPT_CONNECTTIMEOUT && option != CURLOPT_LOW_SPEED_LIMIT &&
      option != CURLOPT_LOW_SPEED_TIME)
    return;
  std::lock_guard lock(limitsMutex);
  limits.push_back({option, value});
}

}  // namespace

CURLcode NoteAndSetOption(TEasySetopt real, CURL* handle, CURLoption option, std::va_list arguments) {
  // Option numbers are grouped by argument type in steps of 10000: CURLOPT_TIMEOUT is 13, so its
  // value is read as a long.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
    NoteOption(option, value);
    return real(handle, option, value);
  }
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(arguments, curl_off_t));
  return real(handle, option, va_arg(arguments, void*));
}

std::vector<TLimitOption> TakeLimitOptions() {
  std::lock_guard lock(limitsMutex);
  std::vector<TLimitOption> taken;
  // Swapping under the lock empties the list in the same step, so no note is lost or returned
  // twice.
  taken.swap(limits);
  return taken;
}
