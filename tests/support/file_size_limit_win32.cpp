#include "tests/support/file_size_limit.h"

// Windows sets no limit on the size of a process's writes.
std::shared_ptr<void> LimitFileSize(std::uint64_t) { return nullptr; }
