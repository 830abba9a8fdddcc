#pragma once
// Makes every write of this process past a file size fail, as writes fail on
// a full disk, until the result is destroyed. None where the system sets no
// such limit (Windows): the tests that need one skip there.

#include <cstdint>
#include <memory>

std::shared_ptr<void> LimitFileSize(std::uint64_t bytes);
