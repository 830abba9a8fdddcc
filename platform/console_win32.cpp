/*
 * Changes the mode of stdout's descriptor, so one call covers later writes.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

void UseBinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }
