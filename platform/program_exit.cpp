#include "platform/program_exit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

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

void EndProgram() {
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
  std::_Exit(0);
}
