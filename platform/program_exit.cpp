#include "platform/program_exit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// AddressSanitizer builds check for leaks from the exit handlers, which the
// immediate exit below skips; the check runs before it instead.
#if defined(__SANITIZE_ADDRESS__)
#define ONDARO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ONDARO_LEAK_CHECK 1
#endif
#endif
#ifdef ONDARO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {
std::mutex handlersMutex;
std::vector<std::function<void()>>& Handlers() {
  static auto* handlers = new std::vector<std::function<void()>>;  // never destroyed
  return *handlers;
}
std::function<void()>& TestHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}
std::atomic<bool> ending{false};
// The exception that the test hook threw last on this thread.
thread_local std::exception_ptr hookException;
}  // namespace

void AddEndOfProgramHandler(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex);
  Handlers().push_back(std::move(handler));
}

void SetEndProgramHookForTests(std::function<void()> hook) { TestHook() = std::move(hook); }

bool IsProgramEnding(const std::exception_ptr& exception) {
  return exception && exception == hookException;
}

void EndProgram() { EndProgram(0); }

void EndProgram(int status) {
  if (TestHook()) {
    for (auto it = Handlers().rbegin(); it != Handlers().rend(); ++it) (*it)();
    try {
      TestHook()();
    } catch (...) {
      hookException = std::current_exception();
      throw;
    }
  }
  // The first thread to get here ends the process; a second one waits for it.
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  {
    std::lock_guard lock(handlersMutex);
    for (auto it = Handlers().rbegin(); it != Handlers().rend(); ++it) (*it)();
  }
  std::fflush(nullptr);
#ifdef ONDARO_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
