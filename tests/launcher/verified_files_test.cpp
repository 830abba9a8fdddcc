#include "launcher/trust/verified_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/constants.h"
#include "tests/launcher/platform_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

TSha256Digest DigestOf(const std::string& bytes) {
  TSha256 hasher;
  hasher.Update(bytes.data(), bytes.size());
  return hasher.Finish();
}

// A stamp of a file last written an hour ago.
TFileStamp OldStamp(std::int64_t size, std::uint64_t index) {
  return TFileStamp{size, FileClockNow() - 3600 * FILE_CLOCK_TICKS_PER_SECOND, 2049, index};
}

class TVerifiedFilesTest : public ::testing::Test {
 protected:
  Text Record() const { return FromUtf8((folder.Path() / "lib.verified").string()); }
  TTempFolder folder;
};

// Any name a library may have comes back: blanks, line breaks, "%", bytes
// that are not UTF-8. An entry holds only for the very same stamp and digest.
TEST_F(TVerifiedFilesTest, EntriesComeBackForTheSameStampAndDigestOnly) {
  const std::vector<Text> names = {u"a.jar", u" spaced lib.jar ", u"line\nbreak.jar", u"100%.jar", u"caf\xDCE9.jar",
                                   u"\u00e9t\u00e9.jar"};
  const TSha256Digest digest = DigestOf("content");
  std::vector<TFileStamp> stamps;
  for (std::size_t i = 0; i < names.size(); ++i) stamps.push_back(OldStamp(7, i));
  {
    TVerifiedFiles record;
    record.Load(Record(), MAX_RECORD_BYTES);
    for (std::size_t i = 0; i < names.size(); ++i) record.Keep(names[i], stamps[i], digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  TVerifiedFiles record;
  record.Load(Record(), MAX_RECORD_BYTES);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(ToUtf8(names[i]));
    const TFileStamp& stored = stamps[i];
    EXPECT_TRUE(record.Confirm(names[i], stored, Sha256Hex(digest)));
    EXPECT_FALSE(record.Confirm(names[i], stored, Sha256Hex(DigestOf("other"))));
    // The listed digest in upper case is the same digest; a text that is no
    // digest, or a part of one, is none.
    std::string upper = Sha256Hex(digest);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(record.Confirm(names[i], stored, upper));
    EXPECT_FALSE(record.Confirm(names[i], stored, Sha256Hex(digest).substr(1)));
    EXPECT_FALSE(record.Confirm(names[i], stored, Sha256Hex(digest).substr(0, 63) + "g"));
    for (const TFileStamp& changed : {TFileStamp{8, stored.modified, stored.volume, stored.index},
                               TFileStamp{7, stored.modified + 1, stored.volume, stored.index},
                               TFileStamp{7, stored.modified, stored.volume + 1, stored.index},
                               TFileStamp{7, stored.modified, stored.volume, stored.index + 100}}) {
      EXPECT_FALSE(record.Confirm(names[i], changed, Sha256Hex(digest)));
    }
  }
  EXPECT_FALSE(record.Confirm(u"unknown.jar", OldStamp(7, 0), Sha256Hex(digest)));
}

TEST_F(TVerifiedFilesTest, KeptFilesHoldAfterSavingAndFreshOnesAreLeftOut) {
  const TSha256Digest digest = DigestOf("content");
  const TFileStamp old = OldStamp(7, 1);
  const TFileStamp fresh{7, FileClockNow(), 2049, 2};
  {
    TVerifiedFiles record;
    record.Keep(u"old.jar", old, digest);
    record.Keep(u"fresh.jar", fresh, digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  TVerifiedFiles record;
  record.Load(Record(), MAX_RECORD_BYTES);
  EXPECT_TRUE(record.Confirm(u"old.jar", old, Sha256Hex(digest)));
  EXPECT_FALSE(record.Confirm(u"fresh.jar", fresh, Sha256Hex(digest)));
}

// Lines that are damaged, cut off or foreign match nothing; whole ones still do.
TEST_F(TVerifiedFilesTest, DamagedLinesMatchNothing) {
  const TSha256Digest digest = DigestOf("content");
  const TFileStamp a = OldStamp(7, 1), b = OldStamp(9, 2);
  {
    TVerifiedFiles record;
    record.Keep(u"a.jar", a, digest);
    record.Keep(u"b.jar", b, digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  const std::string whole = folder.ReadFile("lib.verified");
  const std::size_t firstEnd = whole.find('\n');
  // The second line without its end, as a half-written record would hold it.
  folder.WriteFile("lib.verified", "garbage\n\n \nb.jar 9\n" + whole.substr(0, firstEnd + 1) +
                                       whole.substr(firstEnd + 1, whole.size() - firstEnd - 2));
  TVerifiedFiles record;
  record.Load(Record(), MAX_RECORD_BYTES);
  EXPECT_TRUE(record.Confirm(u"a.jar", a, Sha256Hex(digest)));
  EXPECT_FALSE(record.Confirm(u"b.jar", b, Sha256Hex(digest)));
}

// A record past its size limit is not read, however it begins: a file put
// there cannot fill the memory, and the jars are read again instead.
TEST_F(TVerifiedFilesTest, OversizedRecordIsNotRead) {
  const TSha256Digest digest = DigestOf("content");
  const TFileStamp a = OldStamp(7, 1);
  {
    TVerifiedFiles record;
    record.Keep(u"a.jar", a, digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  const auto path = folder.Path() / "lib.verified";
  const std::uintmax_t size = std::filesystem::file_size(path);
  for (const std::uintmax_t total : {std::uintmax_t{MAX_RECORD_BYTES}, std::uintmax_t{MAX_RECORD_BYTES} + 1}) {
    // The line stays whole; zeros follow it up to the total.
    std::filesystem::resize_file(path, total);
    TVerifiedFiles record;
    record.Load(Record(), MAX_RECORD_BYTES);
    EXPECT_EQ(record.Confirm(u"a.jar", a, Sha256Hex(digest)), total <= MAX_RECORD_BYTES) << total << " bytes after " << size;
  }
}

// A record is read only up to the bound its caller gives, and only from a
// regular file: a named pipe there is never waited for.
TEST_F(TVerifiedFilesTest, ARecordIsReadWithinItsBoundFromAFileOnly) {
  const TSha256Digest digest = DigestOf("content");
  const TFileStamp a = OldStamp(7, 1);
  {
    TVerifiedFiles record;
    record.Keep(u"a.jar", a, digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  const std::size_t size = std::filesystem::file_size(folder.Path() / "lib.verified");
  EXPECT_LE(size, TVerifiedFiles::MaxLineBytes(5));
  for (const std::size_t bound : {size, size - 1}) {
    TVerifiedFiles record;
    record.Load(Record(), bound);
    EXPECT_EQ(record.Confirm(u"a.jar", a, Sha256Hex(digest)), bound == size) << bound;
  }
  std::filesystem::remove(folder.Path() / "lib.verified");
  if (!MakeNamedPipe(folder.Path() / "lib.verified")) return;  // no pipes on this system
  TVerifiedFiles record;
  record.Load(Record(), MAX_RECORD_BYTES);
  EXPECT_FALSE(record.Confirm(u"a.jar", a, Sha256Hex(digest)));
}

// The longest line a name can have: every unit escaped or three bytes of UTF-8.
TEST_F(TVerifiedFilesTest, NoNameTakesMoreThanItsLongestLine) {
  const TSha256Digest digest = DigestOf("content");
  const std::vector<Text> names = {u"a", u"%%%", u"\u20ac\u20ac", u"\U0001F600.jar", u"caf\xDCE9"};
  for (const Text& name : names) {
    SCOPED_TRACE(ToUtf8(name));
    TVerifiedFiles record;
    record.Keep(name, OldStamp(7, 1), digest);
    std::filesystem::remove(folder.Path() / "lib.verified");
    ASSERT_TRUE(record.Save(Record()));
    EXPECT_LE(std::filesystem::file_size(folder.Path() / "lib.verified"), TVerifiedFiles::MaxLineBytes(name.size()));
  }
}

// A record that would not change is not written again.
TEST_F(TVerifiedFilesTest, UnchangedRecordIsNotWrittenAgain) {
  const TSha256Digest digest = DigestOf("content");
  const TFileStamp a = OldStamp(7, 1);
  {
    TVerifiedFiles record;
    record.Keep(u"a.jar", a, digest);
    ASSERT_TRUE(record.Save(Record()));
  }
  const auto path = folder.Path() / "lib.verified";
  const auto earlier = std::filesystem::last_write_time(path) - std::chrono::hours(1);
  std::filesystem::last_write_time(path, earlier);
  TVerifiedFiles record;
  record.Load(Record(), MAX_RECORD_BYTES);
  ASSERT_TRUE(record.Confirm(u"a.jar", a, Sha256Hex(digest)));
  EXPECT_TRUE(record.Save(Record()));
  EXPECT_EQ(std::filesystem::last_write_time(path), earlier);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "lib.verified.new"));
}

}  // namespace
