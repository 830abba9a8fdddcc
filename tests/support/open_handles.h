#pragma once
// How many files, sockets and other system handles the test process holds
// open: a writer that leaks one shows as a count that grows.

#include <cstddef>

std::size_t OpenHandleCount();
