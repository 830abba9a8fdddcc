/*
 * Returns the handle count Windows keeps for the current process.
 */
#include "tests/support/open_handles.h"

#include <windows.h>

std::size_t OpenHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}
