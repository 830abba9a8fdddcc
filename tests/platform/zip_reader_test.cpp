#include "platform/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/platform/zip_builder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/open_handles.h"
#include "tests/support/system_kind.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr TZipExtraction WRITTEN = TZipExtraction::WRITTEN;
constexpr TZipExtraction REFUSED = TZipExtraction::REFUSED;
constexpr TZipExtraction FAILED = TZipExtraction::FAILED;
constexpr TZipExtraction DAMAGED = TZipExtraction::DAMAGED;

Text AsText(const fs::path& path) { return path.u16string(); }

// Whether anything is at the path, a link not followed.
bool Exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The permission bits with setuid, setgid and sticky, a link not followed.
unsigned PermissionBits(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

class ZipReaderTest : public testing::Test {
 protected:
  // Writes the archive and opens it; the destination folder is `Out()`.
  void OpenArchive(const std::vector<TZipEntrySpec>& entries) {
    WriteZip(Archive(), entries);
    ASSERT_TRUE(_reader.Open(AsText(Archive())));
  }
  fs::path Archive() const { return _temp.Path() / "archive.zip"; }
  fs::path Out() const { return _temp.Path() / "out"; }
  TZipExtraction Extract(const std::string& name, bool caseInsensitive = false, const std::string& password = "") {
    return _reader.ExtractToFile(FromUtf8(name), AsText(Out() / name), caseInsensitive, password);
  }
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TTempFolder _temp;
  TZipReader _reader;
};

TEST_F(ZipReaderTest, IndicesFollowStoredNamesInCodeUnitOrder) {
  // Out of order on purpose; the folder entry comes after its content here.
  OpenArchive({TZipEntrySpec("runtime/bin/java"),
               TZipEntrySpec("runtime/"),
               TZipEntrySpec("b.txt"),
               TZipEntrySpec("runtime/bin/"),
               TZipEntrySpec("A.txt"),
               TZipEntrySpec("a.txt"),
               TZipEntrySpec("\xEF\xBC\xA1.txt").Utf8Name(),      // U+FF21
               TZipEntrySpec("\xF0\x9F\x98\x80.txt").Utf8Name(),  // U+1F600: surrogates D83D DE00
               TZipEntrySpec("\xE2\x82\xAC.txt").Utf8Name(),      // U+20AC
               TZipEntrySpec("\xE9t\xE9.txt")});  // no UTF-8 flag: one byte per character
  const std::vector<Text> expected = {u"A.txt",        u"a.txt",           u"b.txt",      u"runtime/",
                                      u"runtime/bin/", u"runtime/bin/java", u"\u00E9t\u00E9.txt",
                                      u"\u20AC.txt",   u"\U0001F600.txt",   u"\uFF21.txt"};
  ASSERT_EQ(_reader.EntryCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < _reader.EntryCount(); ++i) EXPECT_EQ(_reader.EntryName(i), expected[i]) << i;
  EXPECT_EQ(_reader.EntryName(-1), u"");
  EXPECT_EQ(_reader.EntryName(_reader.EntryCount()), u"");
}

TEST_F(ZipReaderTest, EntrySizesAreTheUncompressedSizesInIndexOrder) {
  OpenArchive({TZipEntrySpec("rt/lib/big.jar", std::string(70000, 'x')),
               TZipEntrySpec("rt/"),
               TZipEntrySpec("rt/empty"),
               TZipEntrySpec("rt/stored", "12345").Stored()});
  ASSERT_EQ(_reader.EntryCount(), 4);
  const std::vector<std::int64_t> expected = {0, 0, 70000, 5};  // rt/, rt/empty, rt/lib/big.jar, rt/stored
  for (int i = 0; i < 4; ++i) EXPECT_EQ(_reader.EntrySize(i), expected[i]) << ToUtf8(_reader.EntryName(i));
  EXPECT_EQ(_reader.EntrySize(-1), -1);
  EXPECT_EQ(_reader.EntrySize(4), -1);
}

TEST_F(ZipReaderTest, ExtractingEveryEntryByIndexBuildsTheTree) {
  OpenArchive({TZipEntrySpec("rt/lib/x.jar", "jar"),
               TZipEntrySpec("rt/bin/java", "#!"),
               TZipEntrySpec("rt/"),
               TZipEntrySpec("rt/bin/"),
               TZipEntrySpec("rt/empty/"),
               TZipEntrySpec("rt/release", "")});
  for (int i = 0; i < _reader.EntryCount(); ++i) {
    const Text name = _reader.EntryName(i);
    EXPECT_EQ(_reader.ExtractToFile(name, AsText(Out()) + u"/" + name, true, ""), WRITTEN) << ToUtf8(name);
  }
  EXPECT_EQ(Read(Out() / "rt/lib/x.jar"), "jar");
  EXPECT_EQ(Read(Out() / "rt/bin/java"), "#!");
  EXPECT_TRUE(fs::is_directory(Out() / "rt/empty"));
  EXPECT_TRUE(fs::is_regular_file(Out() / "rt/release"));
  EXPECT_EQ(fs::file_size(Out() / "rt/release"), 0u);
}

TEST_F(ZipReaderTest, FileEntryWritesWholeContentAndStoredTimeAsLocalTime) {
  std::mt19937 random(7);
  std::string big(3 * 1024 * 1024 + 17, '\0');  // several read chunks
  for (char& c : big) c = static_cast<char>(random());
  const TZipDate date{.year = 2021, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 8};
  OpenArchive({TZipEntrySpec("deep/er/big.bin", big).Date(date)});

  ASSERT_EQ(Extract("deep/er/big.bin"), WRITTEN);
  EXPECT_TRUE(Read(Out() / "deep/er/big.bin") == big);
  std::tm local{};
  local.tm_year = 121, local.tm_mon = 2, local.tm_mday = 4, local.tm_hour = 5, local.tm_min = 6, local.tm_sec = 8;
  local.tm_isdst = -1;
  const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(Out() / "deep/er/big.bin"));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(modified)),
            std::mktime(&local));
}

TEST_F(ZipReaderTest, FolderEntryCreatesFolderWithParentsAndExistingFolderIsFine) {
  OpenArchive({TZipEntrySpec("a/b/c/")});
  EXPECT_EQ(Extract("a/b/c/"), WRITTEN);
  EXPECT_TRUE(fs::is_directory(Out() / "a/b/c"));
  EXPECT_EQ(Extract("a/b/c/"), WRITTEN);
}

TEST_F(ZipReaderTest, ExistingFileIsReplacedEvenWhenReadOnly) {
  OpenArchive({TZipEntrySpec("f.txt", "new")});
  _temp.WriteFile("out/f.txt", "old and longer");
  fs::permissions(Out() / "f.txt", fs::perms::owner_read);
  ASSERT_EQ(Extract("f.txt"), WRITTEN);
  EXPECT_EQ(Read(Out() / "f.txt"), "new");
}

TEST_F(ZipReaderTest, UnixPermissionBitsAreRestoredWithoutSpecialBits) {
  struct TCase {
    mode_t stored;
    mode_t expected;
  };
  const TCase cases[] = {{S_IFREG | 0755, 0755}, {S_IFREG | 0640, 0640}, {S_IFREG | 04755, 0755},
                         {S_IFREG | 02750, 0750}, {S_IFREG | 01777, 0777}, {S_IFREG | 0400, 0400}};
  std::vector<TZipEntrySpec> entries;
  for (const TCase& c : cases) {
    entries.push_back(TZipEntrySpec("m" + std::to_string(c.stored), "x").Mode(c.stored));
  }
  entries.push_back(TZipEntrySpec("dos", "x"));
  entries.push_back(TZipEntrySpec("rt\\bin\\java", "#!").Mode(S_IFREG | 0755));
  OpenArchive(entries);

  for (const TCase& c : cases) {
    const std::string name = "m" + std::to_string(c.stored);
    ASSERT_EQ(Extract(name), WRITTEN) << name;
    EXPECT_EQ(PermissionBits(Out() / name), c.expected) << name;
  }
  // Without Unix bits a file gets what any new file gets here (the umask).
  const fs::path fresh = _temp.WriteFile("fresh", "");
  ASSERT_EQ(Extract("dos"), WRITTEN);
  EXPECT_EQ(PermissionBits(Out() / "dos"), PermissionBits(fresh));
  // A name stored with "\\" keeps its bits too.
  ASSERT_EQ(Extract("rt\\bin\\java"), WRITTEN);
  EXPECT_EQ(PermissionBits(Out() / "rt/bin/java"), 0755u);
}

TEST_F(ZipReaderTest, LinkEntryIsNeverCreated) {
  OpenArchive({TZipEntrySpec("link", "/etc/passwd").Mode(ZIP_UNIX_LINK | 0777),
               TZipEntrySpec("dirlink/", "").Mode(ZIP_UNIX_LINK | 0777)});
  EXPECT_EQ(Extract("link"), REFUSED);
  EXPECT_EQ(Extract("dirlink/"), REFUSED);
  EXPECT_FALSE(Exists(Out() / "link"));
  EXPECT_FALSE(Exists(Out() / "dirlink"));
}

TEST_F(ZipReaderTest, AbsoluteAndClimbingNamesAreNotExtracted) {
  // The destination is two levels down, so every climbing name would land
  // inside the temporary folder; the absolute one points into it as well.
  const fs::path base = _temp.Path() / "sandbox" / "inner";
  const std::string absolute = (_temp.Path() / "absolute.txt").string();
  const std::vector<std::string> unsafe = {"../outside.txt",       "a/../../outside.txt",  "..\\outside.txt",
                                           "a\\..\\..\\outside.txt", "..",                   "../",
                                           absolute,                "\\absolute.txt",       "C:/absolute.txt",
                                           "C:\\absolute.txt",      "c:absolute.txt",       "/"};
  std::vector<TZipEntrySpec> entries;
  for (const std::string& name : unsafe) entries.push_back(TZipEntrySpec(name, "escaped"));
  entries.push_back(TZipEntrySpec("a..b/..c..d", "fine"));
  OpenArchive(entries);

  for (const std::string& name : unsafe) {
    EXPECT_EQ(_reader.ExtractToFile(FromUtf8(name), AsText(base) + u"/" + FromUtf8(name), true, ""), REFUSED)
        << name;
  }
  EXPECT_FALSE(Exists(_temp.Path() / "sandbox" / "outside.txt"));
  EXPECT_FALSE(Exists(_temp.Path() / "absolute.txt"));
  EXPECT_FALSE(Exists(base));
  // Dots that are not a whole component are ordinary names.
  ASSERT_EQ(_reader.ExtractToFile(u"a..b/..c..d", AsText(base) + u"/a..b/..c..d", true, ""), WRITTEN);
  EXPECT_EQ(Read(base / "a..b/..c..d"), "fine");
}

TEST_F(ZipReaderTest, BackslashSeparatesFoldersAsSlashDoes) {
  OpenArchive({TZipEntrySpec("rt\\"),
               TZipEntrySpec("rt\\bin\\"),
               TZipEntrySpec("rt\\bin\\java", "#!").Mode(S_IFREG | 0755),
               TZipEntrySpec("rt\\lib/mixed.jar", "jar"),
               TZipEntrySpec("rt\\conf\\"),
               TZipEntrySpec("rt\\\\.\\release", "r")});
  for (int i = 0; i < _reader.EntryCount(); ++i) {
    const Text name = _reader.EntryName(i);
    EXPECT_EQ(_reader.ExtractToFile(name, AsText(Out()) + u"/" + name, true, ""), WRITTEN) << ToUtf8(name);
  }
  EXPECT_EQ(Read(Out() / "rt/bin/java"), "#!");
  EXPECT_EQ(Read(Out() / "rt/lib/mixed.jar"), "jar");
  EXPECT_TRUE(fs::is_directory(Out() / "rt/conf"));
  EXPECT_EQ(Read(Out() / "rt/release"), "r");
  for (const auto& item : fs::recursive_directory_iterator(Out()))
    EXPECT_EQ(item.path().filename().string().find('\\'), std::string::npos) << item.path();
  // A destination name of the caller's own climbs no more with "\\" than with "/".
  EXPECT_EQ(_reader.ExtractToFile(u"rt\\bin\\java", AsText(Out() / "rt") + u"/..\\..\\escaped", true, ""),
            REFUSED);
  EXPECT_FALSE(Exists(_temp.Path() / "escaped"));
}

TEST_F(ZipReaderTest, NameWithANulIsNotExtracted) {
  // minizip's writer cannot store a NUL in a name: it is patched in afterwards.
  WriteZip(Archive(), {TZipEntrySpec("..N/outside.txt", "escaped")});
  std::string bytes = _temp.ReadFile("archive.zip");
  for (auto at = bytes.find("..N/"); at != std::string::npos; at = bytes.find("..N/", at)) bytes[at + 2] = '\0';
  _temp.WriteFile("archive.zip", bytes);
  ASSERT_TRUE(_reader.Open(AsText(Archive())));
  const Text name = _reader.EntryName(0);
  ASSERT_EQ(name, Text(u"..\0/outside.txt", 15));

  const fs::path base = _temp.Path() / "sandbox" / "inner";
  EXPECT_EQ(_reader.ExtractToFile(name, AsText(base) + u"/" + name, true, ""), REFUSED);
  EXPECT_FALSE(Exists(_temp.Path() / "sandbox" / "outside.txt"));
  EXPECT_FALSE(Exists(base));
}

// A component that Windows would store under another name, or open as a
// stream, a drive's folder or a device, is refused there; Linux keeps it.
TEST_F(ZipReaderTest, NamesTheSystemWouldChangeAreNotExtracted) {
  const struct {
    const char* name;
    const char* written;  // where the file lands when it is written
  } cases[] = {
      {"rt-1/C:evil", "rt-1/C:evil"},       {"rt-1/x.jar:ads", "rt-1/x.jar:ads"},
      {"rt-1/bin./java", "rt-1/bin./java"}, {"rt-1/lib /a.jar", "rt-1/lib /a.jar"},
      {"rt-1/release.", "rt-1/release."},   {"rt-1/NUL", "rt-1/NUL"},
      {"rt-1/con.txt", "rt-1/con.txt"},     {"COM1/x", "COM1/x"},
      {"rt-1/a<b", "rt-1/a<b"},             {"rt-1/a*", "rt-1/a*"},
      {"rt-1/a\x01z", "rt-1/a\x01z"},     {"rt-1\\bin.\\java", "rt-1/bin./java"},
  };
  std::vector<TZipEntrySpec> entries;
  for (const auto& c : cases) entries.push_back(TZipEntrySpec(c.name, "content"));
  entries.push_back(TZipEntrySpec("rt-1/.\\bin/./java", "fine"));
  OpenArchive(entries);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Text name = FromUtf8(c.name);
    const TZipExtraction result = _reader.ExtractToFile(name, AsText(Out()) + u"/" + name, true, "");
    EXPECT_EQ(result, ON_WINDOWS ? REFUSED : WRITTEN);
    if (!ON_WINDOWS) {
      EXPECT_EQ(Read(Out() / c.written), "content");
    }
  }
  if (ON_WINDOWS) {
    EXPECT_FALSE(Exists(Out()));
  }
  // "." components stand for the folder they are in, on every system.
  EXPECT_EQ(_reader.ExtractToFile(u"rt-1/.\\bin/./java", AsText(Out()) + u"/rt-1/.\\bin/./java", true, ""), WRITTEN);
  EXPECT_EQ(Read(Out() / "rt-1/bin/java"), "fine");
}

TEST_F(ZipReaderTest, LinksBelowTheDestinationAreNeverWrittenThrough) {
  OpenArchive({TZipEntrySpec("rt/file.txt", "payload"),
               TZipEntrySpec("rt/sub/"),
               TZipEntrySpec("plain.txt", "payload"),
               TZipEntrySpec("hard.txt", "payload")});
  const fs::path elsewhere = _temp.Path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(Out());
  fs::create_directory_symlink(elsewhere, Out() / "rt");
  _temp.WriteFile("victim.txt", "keep");
  fs::create_symlink(_temp.Path() / "victim.txt", Out() / "plain.txt");
  _temp.WriteFile("hard-victim.txt", "keep");
  fs::create_hard_link(_temp.Path() / "hard-victim.txt", Out() / "hard.txt");

  EXPECT_EQ(Extract("rt/file.txt"), FAILED);
  EXPECT_EQ(Extract("rt/sub/"), FAILED);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link or second hard link at the file's own place is replaced, its target left alone.
  ASSERT_EQ(Extract("plain.txt"), WRITTEN);
  ASSERT_EQ(Extract("hard.txt"), WRITTEN);
  EXPECT_FALSE(fs::is_symlink(Out() / "plain.txt"));
  EXPECT_EQ(Read(Out() / "plain.txt"), "payload");
  EXPECT_EQ(Read(Out() / "hard.txt"), "payload");
  EXPECT_EQ(_temp.ReadFile("victim.txt"), "keep");
  EXPECT_EQ(_temp.ReadFile("hard-victim.txt"), "keep");
}

TEST_F(ZipReaderTest, LinkAsTheDestinationRootIsFollowed) {
  // The folder the caller extracts into may itself be a link (another volume).
  OpenArchive({TZipEntrySpec("rt/file.txt", "payload")});
  const fs::path real = _temp.Path() / "real-root";
  fs::create_directories(real);
  fs::create_directory_symlink(real, Out());
  ASSERT_EQ(Extract("rt/file.txt"), WRITTEN);
  EXPECT_EQ(Read(real / "rt/file.txt"), "payload");
}

// The reader serves small reads from two buffered windows of the file and
// large ones straight: contents below, around and above the window size,
// stored and deflated, in index order and in reverse, come out byte for byte.
TEST_F(ZipReaderTest, ContentsOfEverySizeReadBackWholeInAnyOrder) {
  std::mt19937 random(7);
  std::vector<TZipEntrySpec> entries;
  std::vector<std::string> contents;
  const std::size_t sizes[] = {0, 1, 200, 4095, 65535, 65536, 65537, 200000, 1 << 20};
  for (std::size_t i = 0; i < std::size(sizes) * 2; ++i) {
    std::string content(sizes[i % std::size(sizes)], '\0');
    for (char& c : content) c = static_cast<char>(random());  // incompressible
    TZipEntrySpec entry("d" + std::to_string(i % 3) + "/e" + std::to_string(10 + i), content);
    entries.push_back(i % 2 ? entry.Stored() : entry);
    contents.push_back(content);
  }
  OpenArchive(entries);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "in order");
    // Opened again, so that it holds no folder (Windows) that is to go.
    ASSERT_TRUE(_reader.Open(AsText(Archive())));
    fs::remove_all(Out());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = reverse ? order.size() - 1 - k : k;
      ASSERT_EQ(Extract(entries[i].name), WRITTEN) << entries[i].name;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(Read(Out() / entries[i].name) == contents[i]) << entries[i].name;
    }
  }
}

// Folders stay open from one entry to the next; a folder swapped for a link
// in between is still never written through, and a removed one is made anew
// once the walk goes elsewhere and comes back.
TEST_F(ZipReaderTest, KeptFoldersNeverLeadThroughALinkPutThereMeanwhile) {
  OpenArchive({TZipEntrySpec("rt/a/one.txt", "1"), TZipEntrySpec("rt/a/two.txt", "2"),
               TZipEntrySpec("rt/b/three.txt", "3"), TZipEntrySpec("rt/a/four.txt", "4")});
  ASSERT_EQ(Extract("rt/a/one.txt"), WRITTEN);
  const fs::path elsewhere = _temp.Path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(Out() / "rt/a", _temp.Path() / "moved");
  fs::create_directory_symlink(elsewhere, Out() / "rt/a");
  Extract("rt/a/two.txt");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  ASSERT_EQ(Extract("rt/b/three.txt"), WRITTEN);
  EXPECT_EQ(Extract("rt/a/four.txt"), FAILED);  // the link is met by a fresh walk
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(Read(Out() / "rt/b/three.txt"), "3");
}

// Wine makes no links, so on Windows the guard shows in that a kept folder
// cannot be moved away (to put a link in its place) until the reader lets go.
// Linux lets it move, and the next entry goes on into the folder entered,
// wherever it now is.
TEST_F(ZipReaderTest, KeptFolderIsHeldOnWindowsUntilTheReaderLetsGo) {
  OpenArchive({TZipEntrySpec("rt/a/one.txt", "1"), TZipEntrySpec("rt/a/two.txt", "2")});
  ASSERT_EQ(Extract("rt/a/one.txt"), WRITTEN);
  std::error_code error;
  fs::rename(Out() / "rt/a", _temp.Path() / "moved", error);
  EXPECT_EQ(!error, !ON_WINDOWS) << error.message();
  EXPECT_EQ(Extract("rt/a/two.txt"), WRITTEN);
  const fs::path written = ON_WINDOWS ? Out() / "rt/a" : _temp.Path() / "moved";
  EXPECT_EQ(Read(written / "two.txt"), "2");
  _reader.Close();
  fs::rename(written, _temp.Path() / "moved-after", error);
  EXPECT_FALSE(error) << error.message();
}

TEST_F(ZipReaderTest, FileEntryBelowAnExistingFileIsSkipped) {
  OpenArchive({TZipEntrySpec("f/inner.txt", "x")});
  _temp.WriteFile("out/f", "a file where a folder is needed");
  EXPECT_EQ(Extract("f/inner.txt"), FAILED);
  EXPECT_EQ(_temp.ReadFile("out/f"), "a file where a folder is needed");
}

TEST_F(ZipReaderTest, CaseInsensitiveLookupOnlyWhenAskedAndExactMatchWins) {
  OpenArchive({TZipEntrySpec("Runtime/Bin/Java.TXT", "java"),
               TZipEntrySpec("x.txt", "lower"),
               TZipEntrySpec("X.TXT", "upper")});
  const Text destination = AsText(Out() / "found");
  EXPECT_EQ(_reader.ExtractToFile(u"runtime/bin/java.txt", destination, false, ""), FAILED);
  ASSERT_EQ(_reader.ExtractToFile(u"runtime/bin/java.txt", destination, true, ""), WRITTEN);
  EXPECT_EQ(Read(Out() / "found"), "java");
  ASSERT_EQ(_reader.ExtractToFile(u"x.txt", destination, true, ""), WRITTEN);
  EXPECT_EQ(Read(Out() / "found"), "lower");
  ASSERT_EQ(_reader.ExtractToFile(u"X.TXT", destination, true, ""), WRITTEN);
  EXPECT_EQ(Read(Out() / "found"), "upper");
  EXPECT_EQ(_reader.ExtractToFile(u"missing.txt", destination, true, ""), FAILED);
}

TEST_F(ZipReaderTest, CorruptContentLeavesNoFileBehind) {
  const std::string content(1000, 'Q');
  OpenArchive({TZipEntrySpec("data.bin", content).Stored()});
  _reader.Close();
  std::fstream archive(Archive(), std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(archive), {});
  const auto at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  archive.seekp(static_cast<std::streamoff>(at + 500));
  archive.put('R');
  archive.close();

  ASSERT_TRUE(_reader.Open(AsText(Archive())));
  EXPECT_EQ(Extract("data.bin"), DAMAGED);
  EXPECT_FALSE(Exists(Out() / "data.bin"));
}

TEST_F(ZipReaderTest, EntryThatCannotBeWrittenWholeFailsAndLeavesNoFile) {
  // Deflates to a few KiB, so only the extraction meets the limit.
  OpenArchive({TZipEntrySpec("rt/big.bin", std::string(2 * 1024 * 1024, 'z')),
               TZipEntrySpec("rt/small.txt", "small")});
  {
    const std::shared_ptr<void> fullDisk = LimitFileSize(1024 * 1024);
    if (!fullDisk) GTEST_SKIP() << "no limit on file writes here";
    EXPECT_EQ(Extract("rt/big.bin"), FAILED);
    EXPECT_EQ(Extract("rt/small.txt"), WRITTEN);
  }
  EXPECT_FALSE(Exists(Out() / "rt/big.bin"));
  EXPECT_EQ(Read(Out() / "rt/small.txt"), "small");
}

TEST_F(ZipReaderTest, EncryptedEntryIsNotWrittenWithoutItsPassword) {
  OpenArchive({TZipEntrySpec("secret.txt", std::string(300, 's')).Password("pw")});
  EXPECT_EQ(Extract("secret.txt"), DAMAGED);
  EXPECT_EQ(Extract("secret.txt", false, "wrong"), DAMAGED);
  EXPECT_FALSE(Exists(Out() / "secret.txt"));
}

TEST_F(ZipReaderTest, WhatIsNotAReadableZipDoesNotOpen) {
  WriteZip(Archive(), {TZipEntrySpec("a.txt", std::string(4000, 'a'))});
  const std::string whole = _temp.ReadFile("archive.zip");
  std::string damagedList = whole;
  damagedList.replace(damagedList.find("PK\x01\x02"), 4, "PK\x01\x03");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"text", "this is not an archive\n"},
               {"cut in half", whole.substr(0, whole.size() / 2)},
               {"end record cut off", whole.substr(0, whole.size() - 10)},
               {"entry list damaged", damagedList}};
  for (const auto& c : cases) {
    const fs::path path = _temp.WriteFile(std::string("bad-") + c.name, c.bytes);
    EXPECT_FALSE(_reader.Open(AsText(path))) << c.name;
    EXPECT_EQ(_reader.EntryCount(), 0) << c.name;
    EXPECT_EQ(_reader.ExtractToFile(u"a.txt", AsText(Out() / "a.txt"), true, ""), FAILED) << c.name;
  }
  EXPECT_FALSE(_reader.Open(AsText(_temp.Path() / "missing.zip")));
  EXPECT_FALSE(_reader.Open(AsText(_temp.Path())));
}

// A zip64 end record may claim up to 2^64 - 1 entries in a file of a few
// hundred bytes (465 here); only the entries really there may cost memory.
TEST_F(ZipReaderTest, Zip64EndRecordClaimingMoreEntriesThanItHoldsDoesNotOpen) {
  const struct {
    std::uint64_t claimed;
    bool opens;
  } cases[] = {{1, true}, {2, false}, {0xFFFF, false}, {std::uint64_t{1} << 40, false}, {~std::uint64_t{0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed);
    WriteZip(Archive(), {TZipEntrySpec("runtime-1/bin/java", std::string(255, 'j')).Stored()});
    ClaimZip64EntryCount(Archive(), c.claimed);

    EXPECT_EQ(_reader.Open(AsText(Archive())), c.opens);
    EXPECT_EQ(_reader.EntryCount(), c.opens ? 1 : 0);
    EXPECT_EQ(Extract("runtime-1/bin/java"), c.opens ? WRITTEN : FAILED);
    _reader.Close();
  }
  EXPECT_EQ(Read(Out() / "runtime-1/bin/java"), std::string(255, 'j'));
}

TEST_F(ZipReaderTest, CloseAndDestructionReleaseTheArchive) {
  WriteZip(Archive(), {TZipEntrySpec("a.txt", "a")});
  const std::size_t before = OpenHandleCount();
  ASSERT_TRUE(_reader.Open(AsText(Archive())));
  EXPECT_GT(OpenHandleCount(), before);
  _reader.Close();
  EXPECT_EQ(OpenHandleCount(), before);
  EXPECT_EQ(_reader.EntryCount(), 0);
  EXPECT_EQ(Extract("a.txt"), FAILED);
  {
    TZipReader other;
    ASSERT_TRUE(other.Open(AsText(Archive())));
    ASSERT_TRUE(_reader.Open(AsText(Archive())));  // reopening works
  }
  _reader.Close();
  EXPECT_EQ(OpenHandleCount(), before);
}

// Windows keeps an open file from being deleted: the runtime's archive is
// deleted once it is closed.
TEST_F(ZipReaderTest, ClosedOrDestroyedReaderLetsTheArchiveBeDeleted) {
  WriteZip(Archive(), {TZipEntrySpec("a.txt", "a")});
  ASSERT_TRUE(_reader.Open(AsText(Archive())));
  _reader.Close();
  EXPECT_TRUE(fs::remove(Archive()));

  WriteZip(Archive(), {TZipEntrySpec("a.txt", "a")});
  {
    TZipReader other;
    ASSERT_TRUE(other.Open(AsText(Archive())));
  }
  EXPECT_TRUE(fs::remove(Archive()));
}

}  // namespace
