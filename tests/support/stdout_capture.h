#pragma once
// Standard output's bytes as they reach the file behind it, read in binary:
// a capture read in text mode would hide a "\r\r\n" (Windows' C runtime
// makes it "\r\n" on reading).

#include <functional>
#include <string>

// Points stdout's descriptor at a fresh file in text mode (as the C runtime
// starts it on Windows), runs write, puts stdout back and returns the bytes.
std::string CaptureStdoutBytes(const std::function<void()>& write);
