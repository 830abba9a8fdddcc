#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/network.h"
#include "platform/wide_text_win32.h"

namespace {

// CTest runs this case a second time in a private UTS namespace whose host
// name is not ASCII, and names it here; the wide calls must bring it back
// whole (decoding an ANSI answer as UTF-8 garbled it).
TEST(HostNameTest, TheComputersNameComesThroughWhole) {
  const wchar_t* expected = _wgetenv(L"ONDARO_TEST_HOST_NAME");
  const Text name = LookUpHostName();
  EXPECT_FALSE(name.empty());
  if (!expected) GTEST_SKIP() << "no host name set for this run";
  EXPECT_EQ(ToUtf8(name), ToUtf8(FromWide(expected, wcslen(expected))));
}

}  // namespace
