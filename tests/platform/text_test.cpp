#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(TextTest, LowBytesKeepTheLowEightBitsOfEachCodeUnit) {
  const struct {
    Text text;
    std::string bytes;
  } cases[] = {{u"", ""},
               {u"plain ASCII\r\n", "plain ASCII\r\n"},
               {u"\u00E9", "\xE9"},
               {u"\u20AC", "\xAC"},
               {u"\u0100\u00FF", std::string("\x00\xFF", 2)},
               {Text(u"a\0b", 3), std::string("a\0b", 3)}};
  for (const auto& c : cases) EXPECT_EQ(ToLowBytes(c.text), c.bytes) << ToUtf8(c.text);
}

TEST(TextTest, EveryByteBecomesTheCharacterWithTheSameCode) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const Text text = FromBytes(bytes);
  ASSERT_EQ(text.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(text[b], static_cast<char16_t>(b));
  EXPECT_EQ(ToLowBytes(text), bytes);
}

TEST(TextTest, Utf8RoundTrips) {
  const struct {
    Text text;
    std::string utf8;
  } cases[] = {{u"", ""},
               {u"abc", "abc"},
               {u"\u0080", "\xC2\x80"},
               {u"\u00E9", "\xC3\xA9"},
               {u"\u07FF", "\xDF\xBF"},
               {u"\u0800", "\xE0\xA0\x80"},
               {u"\u20AC", "\xE2\x82\xAC"},
               {u"\uFFFF", "\xEF\xBF\xBF"},
               {u"\U0001F600", "\xF0\x9F\x98\x80"},  // surrogate pair D83D DE00
               {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
               {u"x\U00010000y", "x\xF0\x90\x80\x80y"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf8(c.text), c.utf8) << c.utf8;
    EXPECT_EQ(FromUtf8(c.utf8), c.text) << c.utf8;
  }
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    Text text;
  } cases[] = {{"\x80", u"\uFFFD"},
               {"\xFF", u"\uFFFD"},
               {"a\xC3", u"a\uFFFD"},               // cut off at the end
               {"\xE2\x41z", u"\uFFFDAz"},           // a missing continuation does not swallow the next character
               {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong
               {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
               {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}};  // above U+10FFFF
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.utf8), c.text) << testing::PrintToString(c.utf8);
}

TEST(TextTest, UnpairedSurrogatesAreWrittenAsReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(ToUtf8(u"\xD800"), replacement);
  EXPECT_EQ(ToUtf8(u"a\xDC00z"), "a" + replacement + "z");
  EXPECT_EQ(ToUtf8(u"\xDC00\xD800"), replacement + replacement);  // wrong order is no pair
  EXPECT_EQ(ToUtf8(u"\xD800x"), replacement + "x");
}

TEST(TextTest, PathBytesRoundTripWhateverTheBytes) {
  // bytes, the path text they give
  const struct {
    std::string bytes;
    Text text;
  } cases[] = {{"", u""},
               {"lib/a.jar", u"lib/a.jar"},
               {"caf\xC3\xA9", u"caf\u00E9"},                      // valid UTF-8 reads as UTF-8
               {"\xF0\x9F\x98\x80", u"\U0001F600"},
               {"caf\xE9.jar", u"caf\xDCE9.jar"},                    // Latin-1: one escape per byte
               {"\x80\xFF", u"\xDC80\xDCFF"},
               {"a\xC3", u"a\xDCC3"},                              // cut-off sequence
               {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong
               {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},             // an encoded U+DC80 is no escape
               {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},   // above U+10FFFF
               {"\xE2\x41z", u"\xDCE2" u"Az"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(FromPathBytes(c.bytes), c.text);
    EXPECT_EQ(ToPathBytes(c.text), c.bytes);
    // The log file's one byte per character gives the same bytes for
    // names that are plain ASCII apart from their invalid bytes.
    if (c.bytes.find("\xC3\xA9") == std::string::npos && c.bytes.find("\xF0") == std::string::npos) {
      EXPECT_EQ(ToLowBytes(FromPathBytes(c.bytes)), c.bytes);
    }
    // The GUI's conversion stays valid UTF-8.
    EXPECT_EQ(FromUtf8(ToUtf8(FromPathBytes(c.bytes))), FromUtf8(c.bytes));
  }
}

TEST(TextTest, EveryByteStringOfTwoBytesRoundTripsAsAPath) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
      ASSERT_EQ(ToPathBytes(FromPathBytes(bytes)), bytes) << first << " " << second;
    }
  }
}

TEST(TextTest, PathBytesOfTextsThatNoBytesGive) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(ToPathBytes(u"\xD800"), replacement);                // a lone high surrogate
  EXPECT_EQ(ToPathBytes(u"\xDC00\xDC7F"), replacement + replacement);  // below the escapes
  EXPECT_EQ(ToPathBytes(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");   // a pair stays a pair
}

TEST(TextTest, NumbersInDecimal) {
  EXPECT_EQ(ToText(0), u"0");
  EXPECT_EQ(ToText(-1), u"-1");
  EXPECT_EQ(ToText(700), u"700");
  EXPECT_EQ(ToText(std::numeric_limits<std::int64_t>::max()), u"9223372036854775807");
  EXPECT_EQ(ToText(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808");
}

}  // namespace
