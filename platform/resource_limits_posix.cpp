/*
 * Raises the soft open-file limit through getrlimit and setrlimit, reporting `wanted` when the
 * limit is unreadable or unlimited.
 */
#include "platform/resource_limits.h"

#include <sys/resource.h>

std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // With a soft limit of 1024 and a hard one of 4096, a wanted 8192 becomes 4096.
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    const rlimit higher{raised, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &higher) == 0) limit.rlim_cur = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
}
