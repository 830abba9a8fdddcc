// The byte-count reader of the size attributes.
//
// Mode byte even: the rest is one character per byte; odd: UTF-16 code units
// (attribute values reach the reader decoded from UTF-8, so any character
// can stand before, between or after the digits).
// Holds: the count equals the C library's reading of the same text, and the
// decimal text of the count reads back as the count.

#include "launcher/pipeline/version_document.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TFuzzInput input = SplitMode(data, size);
  const Text text = input.mode % 2 == 0 ? FromBytes(input.rest) : FromUtf16Bytes(input.rest);

  const std::int64_t count = ReadByteCount(text);
  const std::int64_t reference = ReferenceByteCount(text);
  Require(count == reference, "ReadByteCount(" + Quote(text) + ") = " + std::to_string(count) +
                                  ", digits read as " + std::to_string(reference));
  Require(ReadByteCount(ToText(count)) == count, "the decimal text of " + std::to_string(count) +
                                                     " does not read back");
  return 0;
}
