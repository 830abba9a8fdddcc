#pragma once
// Helpers shared by the fuzz targets: reading the input, the reference
// byte-count reading, and the invariant check that ends a run with a report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Splits the input at its first byte: the mode, and the rest.
struct TFuzzInput {
  std::uint8_t mode = 0;
  std::string_view rest;
};
TFuzzInput SplitMode(const std::uint8_t* data, std::size_t size);

// Pairs of bytes as UTF-16 code units, low byte first; an odd last byte is dropped.
Text FromUtf16Bytes(std::string_view bytes);

// The C library's strtoll reading of the same shape (white space, one sign,
// decimal digits, clamped at the 64-bit limits), an independent reference
// for ReadByteCount. Code units that are not ASCII are neither blanks nor
// digits to it.
std::int64_t ReferenceByteCount(const Text& text);

// A text quoted for a report: ASCII as it is, everything else as \uXXXX.
std::string Quote(const Text& text);

// Ends the run with the message on standard error when the condition fails;
// libFuzzer saves the input as a crash.
void Require(bool condition, const std::string& message);
