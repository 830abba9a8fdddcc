#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "platform/text.h"
#include "tests/support/system_kind.h"

namespace {

struct TNameCase {
  std::u16string_view name;
  bool posix;
  bool windows;
};

// Windows drops a trailing "." or blank, opens devices, makes ":" a stream
// or a drive's folder and refuses the wildcard characters; Linux keeps all.
TEST(FileNameTest, NamesStoredAsGiven) {
  const TNameCase cases[] = {
      {u"a.jar", true, true},
      {u"lib-1.2.3.jar", true, true},
      {u" a.jar", true, true},  // a leading blank is kept
      {u"..a", true, true},
      {u"\u00e9t\u00e9.jar", true, true},
      {u"CONSOLE.jar", true, true},  // only the whole base name is a device
      {u"COM10.jar", true, true},
      {u"LPT.jar", true, true},
      {u"x.CON", true, true},
      {u"x.jar.", true, false},
      {u"x.jar ", true, false},
      {u"x.jar. .", true, false},
      {u"...", true, false},
      {u"CON", true, false},
      {u"con", true, false},
      {u"NUL.jar", true, false},
      {u"nul.tar.gz", true, false},
      {u"AUX", true, false},
      {u"PRN.txt", true, false},
      {u"COM1", true, false},
      {u"com9.jar", true, false},
      {u"LPT1", true, false},
      {u"lpt0.jar", true, false},
      {u"COM\u00b9.jar", true, false},
      {u"CONIN$", true, false},
      {u"conout$.log", true, false},
      {u"CON .jar", true, false},
      {u"C:x.jar", true, false},
      {u"x.jar:ads", true, false},
      {u"a<b.jar", true, false},
      {u"a>b.jar", true, false},
      {u"a\"b.jar", true, false},
      {u"a|b.jar", true, false},
      {u"a?.jar", true, false},
      {u"*.jar", true, false},
      {u"a\tb.jar", true, false},
      {u"a\x01.jar", true, false},
      {u"a\x1f.jar", true, false},
  };
  for (const TNameCase& c : cases) {
    EXPECT_EQ(IsStoredAsGiven(c.name), ON_WINDOWS ? c.windows : c.posix) << ToUtf8(c.name);
  }
}

struct TPairCase {
  std::u16string_view a;
  std::u16string_view b;
  bool windows;  // Linux: only identical names are the same
};

// Windows compares ordinally ignoring case: the system's upper-case table,
// code unit by code unit, no locale and no normalization.
TEST(FileNameTest, NamesCompareAsTheFileSystemCompares) {
  const TPairCase cases[] = {
      {u"a.jar", u"a.jar", true},
      {u"a.jar", u"A.JAR", true},
      {u"Lib-1.JAR", u"lib-1.jar", true},
      {u"\u00e9t\u00e9.jar", u"\u00c9T\u00c9.JAR", true},
      {u"\u0430.jar", u"\u0410.jar", true},  // Cyrillic a
      {u"a.jar", u"a.jar ", false},
      {u"a.jar", u"b.jar", false},
      {u"a.jar", u"a.ja", false},
      {u"e\u0301.jar", u"\u00e9.jar", false},  // not normalized
      {u"\u00df.jar", u"SS.jar", false},       // no expansion
      {u"\U0001F600.jar", u"\U0001F600.jar", true},
      {u"\U0001F600.jar", u"\U0001F601.jar", false},
  };
  for (const TPairCase& c : cases) {
    SCOPED_TRACE(ToUtf8(Text(c.a)) + " / " + ToUtf8(Text(c.b)));
    const bool same = ON_WINDOWS ? c.windows : c.a == c.b;
    EXPECT_EQ(SameFileName(c.a, c.b), same);
    EXPECT_EQ(SameFileName(c.b, c.a), same);
    if (same) {
      EXPECT_EQ(HashFileName(c.a), HashFileName(c.b));
    }
  }
}

// A set with the name's hash and equality finds every name that compares as
// the same, whatever its case.
TEST(FileNameTest, HashAgreesWithTheComparisonForEveryCodeUnit) {
  std::size_t sameAsOtherCase = 0;
  for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    const std::u16string one(1, static_cast<char16_t>(unit));
    // The other cases of a letter lie 1, 0x20, 0x50 or 0x1C60 and so on away;
    // the ASCII letters that some tables reach from elsewhere come too.
    const std::uint32_t others[] = {unit ^ 0x20u, unit + 1,      unit - 1,   unit + 0x20, unit - 0x20, unit + 0x50,
                                    unit - 0x50,  unit + 0x1C60, unit - 0x1C60, u'I',     u'S',        u'K'};
    for (const std::uint32_t other : others) {
      if (other == 0 || other > 0xFFFF || (other >= 0xD800 && other <= 0xDFFF)) continue;
      const std::u16string two(1, static_cast<char16_t>(other));
      if (!SameFileName(one, two)) continue;
      if (one != two) ++sameAsOtherCase;
      ASSERT_EQ(HashFileName(one), HashFileName(two)) << static_cast<unsigned>(unit) << " "
                                                      << static_cast<unsigned>(other);
    }
  }
  EXPECT_EQ(sameAsOtherCase > 0, ON_WINDOWS);
  std::unordered_set<std::u16string_view, TFileNameHash, TFileNameEqual> names = {u"Alpha.jar", u"\u00c9t\u00e9.jar"};
  EXPECT_EQ(names.count(u"ALPHA.JAR"), ON_WINDOWS ? 1u : 0u);
  EXPECT_EQ(names.count(u"\u00e9T\u00c9.jar"), ON_WINDOWS ? 1u : 0u);
  EXPECT_EQ(names.count(u"Alpha.jar"), 1u);
}

}  // namespace
