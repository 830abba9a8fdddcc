#include "launcher/pipeline/last_resort.h"

#include <atomic>
#include <cstdio>

#include "launcher/constants.h"
#include "launcher/pipeline/ending.h"
#include "launcher/globals.h"
#include "platform/program_exit.h"

namespace {

std::atomic<bool> ending{false};

// Undone only when the ending unwinds, which happens in tests alone (their
// end-of-program hook throws); a real ending never returns.
struct TEndingGuard {
  ~TEndingGuard() { ending = false; }
};

// Runs one step of the ending; a step that fails is skipped, so the ending
// always gets to its end.
template <class F>
void Attempt(F&& step) {
  try {
    step();
  } catch (...) {
    if (IsProgramEnding(std::current_exception())) throw;
  }
}

void OnTerminate() { EndOnUnexpectedError(ExceptionReason(std::current_exception())); }

}  // namespace

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

int RunWithLastResort(const std::function<void()>& program) {
  InstallTerminateHandler();
  try {
    program();
  } catch (...) {
    EndOnUnexpectedException();
  }
  return 0;
}

Text ExceptionReason(const std::exception_ptr& exception) {
  if (!exception) return UNEXPECTED_TERMINATION;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return FromUtf8(error.what());
  } catch (...) {
    return UNKNOWN_EXCEPTION;
  }
}

void EndOnUnexpectedException() {
  if (IsProgramEnding(std::current_exception())) throw;
  EndOnUnexpectedError(ExceptionReason(std::current_exception()));
}

void EndOnUnexpectedError(const Text& reason) {
  if (ending.exchange(true)) EndProgram();
  TEndingGuard guard;
  Attempt([&] {
    if (logger) logger->LogError(UNEXPECTED_ERROR_LOG + reason);
  });
  Attempt([&] {
    if (!HasGuiBackend()) {
      std::fprintf(stderr, "ondaro-launcher: %s\n", ToUtf8(UNEXPECTED_ERROR_LOG + reason).c_str());
      return;
    }
    if (splashWindow) Gui().Hide(splashWindow);
    Gui().MessageBox(UNEXPECTED_ERROR_BOX_START + reason + UNEXPECTED_ERROR_BOX_END);
  });
  Attempt([] { Quit(); });
  EndProgram();
}
