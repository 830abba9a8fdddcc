/*
 * Empty because POSIX streams treat text and binary output alike.
 */
#include "platform/console.h"

void UseBinaryStandardOutput() {}
