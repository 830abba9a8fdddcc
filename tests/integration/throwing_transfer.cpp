#include "tests/integration/throwing_transfer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void Throw() { throw std::bad_alloc(); }

// Called through a pointer the compiler cannot see through, so it does not
// warn that the throw always ends in std::terminate: that is its purpose.
void (*volatile thrower)() = Throw;

void ThrowPastEveryCatch() noexcept { thrower(); }

}  // namespace

void ThrowAtTheChosenCall() {
  static std::atomic<int> calls{0};
  static const char* setting = std::getenv("ONDARO_THROW_AT_CALL");
  static const int throwAt = setting ? std::atoi(setting) : 0;
  static const char* pastCatch = std::getenv("ONDARO_THROW_PAST_CATCH");
  if (++calls != throwAt) return;
  if (pastCatch && std::strcmp(pastCatch, "1") == 0) ThrowPastEveryCatch();
  Throw();
}
