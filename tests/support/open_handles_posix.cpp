/*
 * Counts the entries of /proc/self/fd, including the descriptor the listing itself opens.
 */
#include "tests/support/open_handles.h"

#include <filesystem>

std::size_t OpenHandleCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
