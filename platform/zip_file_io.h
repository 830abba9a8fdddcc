#pragma once
// minizip's file functions over one read-only descriptor with positioned,
// buffered reads. minizip's own stdio layer seeks before nearly every read
// (the central directory lies at the end, the entries at the front); here a
// seek only moves a number, and small reads come from one of two buffers, so
// reading the central record and then the local header and content of an
// entry costs no system call when they are already buffered. Reads at least
// a buffer long go straight into the caller's memory.

#include <minizip/ioapi.h>

// Fills functions for unzOpen2_64; the path given to it is a UTF-8 (byte) path.
void FillPositionedFileFunctions(zlib_filefunc64_def& functions);
