/*
 * Checks the log file a TFileLogWriter produces, byte by byte, together with when the file is
 * created, cut, appended to or replaced. Setting name, level and overwrite flag touches nothing on
 * disk; the first record that passes the level opens the file, and the tests look at the folder
 * before and after that moment. Most tests drive the writer directly with prepared records, while
 * the last one goes through the shared logger as the launcher does.
 */
#include "logging/file_log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/logging/logging_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

// Google Test builds a new fixture object for each test, so each one works with its own
// TTempFolder.
class TFileLogWriterTest : public ::testing::Test {
 protected:
  // A writer for a file in the temporary folder, at the given level.
  std::shared_ptr<TFileLogWriter> Writer(const std::string& name = "test.log", int level = 7) {
    auto writer = std::make_shared<TFileLogWriter>();
    // The full path keeps the log inside the temporary folder whatever the current folder is.
    writer->SetFilename(FromUtf8((folder.Path() / name).string()));
    writer->SetLevel(level);
    return writer;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder.Path() / name); }

  TTempFolder folder;
};

// What Record(6) must look like in the file with the severity shown. The tests that write it
// repeatedly compare with LINE + LINE, so a lost, doubled or cut line shows.
const std::string LINE = "2024-03-05T14:07:09+01:00 WORKSTATION Info: Launcher version: 1.0.1\r\n";

TEST_F(TFileLogWriterTest, NewWriterHasTheDefaultsAndWritesLogfileLogInTheCurrentFolder) {
  // The default file name has no folder, so the log lands in the current one; the guard makes that
  // the temporary folder.
  TCurrentDirGuard currentDir(folder.Path());
  EXPECT_EQ(TFileLogWriter::DEFAULT_FILENAME, u"logfile.log");
  TFileLogWriter writer;
  EXPECT_EQ(writer.GetLevel(), 3);
  // Severity 4 is above the default level 3, so the record is dropped and no file appears.
  writer.Write(Record(4));
  EXPECT_FALSE(Exists("logfile.log"));
  writer.Write(Record(3));
  EXPECT_EQ(folder.ReadFile("logfile.log"),
            "2024-03-05T14:07:09+01:00 WORKSTATION Error: Launcher version: 1.0.1\r\n");
}

struct TLineCase {
  // Also used as the file name, so it has to be unique: a repeated name would meet the file of an
  // earlier case.
  const char* name;
  int displaySeverity;
  TLoggerMessage record;
  std::string bytes;
};

TEST_F(TFileLogWriterTest, LineFormatAndOneBytePerCharacter) {
  // The parts are joined by fixed blanks, so an empty host leaves two in a row. A message that
  // ends in its own line break still gets another, which gives an empty line. A character is cut
  // to its low eight bits: U+20AC becomes the byte AC, and U+00E9 stays E9.
  const TLineCase cases[] = {
      {"launcher line", 1, Record(6), LINE},
      {"without severity", 0, Record(6), "2024-03-05T14:07:09+01:00 WORKSTATION Launcher version: 1.0.1\r\n"},
      {"other flag value", -5, Record(7, u"x"), "2024-03-05T14:07:09+01:00 WORKSTATION Debug: x\r\n"},
      {"empty host", 1, Record(3, u"m", u""), "2024-03-05T14:07:09+01:00  Error: m\r\n"},
      {"empty message", 1, Record(0, u""), "2024-03-05T14:07:09+01:00 WORKSTATION Emergency: \r\n"},
      {"line feed inside", 1, Record(6, u"one\ntwo\r\n"),
       "2024-03-05T14:07:09+01:00 WORKSTATION Info: one\ntwo\r\n\r\n"},
      {"untrimmed", 1, Record(5, u"  a\tb  "), "2024-03-05T14:07:09+01:00 WORKSTATION Notice:   a\tb  \r\n"},
      {"low eight bits", 1, Record(2, u"caf\u00e9 \u20ac\u00ff"),
       "2024-03-05T14:07:09+01:00 WORKSTATION Critical: caf\xE9 \xAC\xFF\r\n"},
      // Far longer than any stream buffer: still whole in the file at once.
      {"long line", 1, Record(6, Text(100000, u'x')),
       "2024-03-05T14:07:09+01:00 WORKSTATION Info: " + std::string(100000, 'x') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".log";
    auto writer = Writer(name);
    writer->ShowSeverity(c.displaySeverity);
    writer->Write(c.record);
    // Flushed at once: the line is in the file before Close.
    EXPECT_EQ(folder.ReadFile(name), c.bytes);
    // Reading the file again shows that Close adds nothing to it.
    writer->Close();
    EXPECT_EQ(folder.ReadFile(name), c.bytes);
  }
}

TEST_F(TFileLogWriterTest, OnlyRecordsUpToTheLevelAreWrittenAndOnlyThenIsTheFileCreated) {
  for (int level : {0, 3, 6, 7}) {
    for (int severity = 0; severity < 8; ++severity) {
      SCOPED_TRACE(testing::Message() << "level " << level << " severity " << severity);
      // A file for each pair keeps the results apart: level3-3.log must exist and level3-4.log
      // must not.
      const std::string name = "level" + std::to_string(level) + "-" + std::to_string(severity) + ".log";
      auto writer = Writer(name, level);
      writer->Write(Record(severity, u"m"));
      writer->Close();
      EXPECT_EQ(Exists(name), severity <= level);
    }
  }
}

TEST_F(TFileLogWriterTest, OverwriteOneStartsAfreshAtTheFirstLineOtherValuesAppend) {
  const struct {
    int overwrite;
    bool keepsOldContent;
  } cases[] = {{1, false}, {0, true}, {2, true}, {-1, true}};
  // Only the value 1 cuts the file; 2 and -1 append just as 0 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite);
    folder.WriteFile("old.log", "old content");
    auto writer = Writer("old.log", 6);
    writer->SetOverwrite(c.overwrite);
    writer->Write(Record(7, u"not written"));
    // Nothing passed the level yet: the file is untouched even when it is to be cut.
    EXPECT_EQ(folder.ReadFile("old.log"), "old content");
    writer->Write(Record(6));
    // The second line must follow the first even with overwrite 1, because the cut happens once,
    // at opening.
    writer->Write(Record(6));
    // Appending puts in no line break of its own, so the first line starts right behind the old
    // content.
    EXPECT_EQ(folder.ReadFile("old.log"), (c.keepsOldContent ? "old content" : "") + LINE + LINE);
  }
}

TEST_F(TFileLogWriterTest, AppendingCreatesAMissingFile) {
  auto writer = Writer("new.log");
  writer->SetOverwrite(0);
  writer->Write(Record(6));
  EXPECT_EQ(folder.ReadFile("new.log"), LINE);
}

TEST_F(TFileLogWriterTest, SettingsAfterTheFirstLineDoNotMoveTheOpenFile) {
  auto writer = Writer("first.log");
  writer->Write(Record(6));
  // The file was opened by the first line, so the new name has no effect on it, and setting
  // overwrite does not cut what is already there.
  writer->SetFilename(FromUtf8((folder.Path() / "second.log").string()));
  writer->SetOverwrite(1);
  writer->Write(Record(6));
  EXPECT_EQ(folder.ReadFile("first.log"), LINE + LINE);
  EXPECT_FALSE(Exists("second.log"));
}

TEST_F(TFileLogWriterTest, UnopenableFileDropsLinesAndTheNextLineTriesAgain) {
  const struct {
    const char* path;
    bool folderInItsPlace;  // otherwise its folder is missing
    int overwrite;
  } cases[] = {
      {"missing/sub/a.log", false, 1},
      {"absent/b.log", false, 0},
      {"c.log", true, 1},
      {"d.log", true, 0},
  };
  // Opening fails in two ways, with a folder standing at the log's path or with the parent folder
  // missing, and both are tried with and without overwrite.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto path = folder.Path() / c.path;
    if (c.folderInItsPlace) std::filesystem::create_directory(path);
    auto writer = Writer(c.path);
    writer->SetOverwrite(c.overwrite);
    writer->Write(Record(6, u"lost"));
    writer->Write(Record(6, u"lost too"));
    // Holds for the missing parent too: the writer does not create folders.
    EXPECT_FALSE(std::filesystem::is_regular_file(path));

    // Clears the obstacle while the same writer lives on, so the next line has to try the opening
    // again.
    if (c.folderInItsPlace) std::filesystem::remove(path);
    else std::filesystem::create_directories(path.parent_path());
    writer->Write(Record(6));
    writer->Write(Record(6));
    // The two earlier lines are gone for good; they are not kept and written later.
    EXPECT_EQ(folder.ReadFile(c.path), LINE + LINE);
  }
}

// Whoever may write to the install folder could put a link (or a second
// name of another file) where the log goes: the log then takes its place as
// a new file, in either mode, and what the link leads to stays as it was.
TEST_F(TFileLogWriterTest, LinkAtTheLogIsReplacedNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const TTempFolder outside;
  enum class TKind { Link, DanglingLink, HardLink };
  const struct {
    const char* name;
    TKind kind;
    int overwrite;
  } cases[] = {
      {"link, afresh", TKind::Link, 1},         {"link, appending", TKind::Link, 0},
      {"dangling, afresh", TKind::DanglingLink, 1}, {"dangling, appending", TKind::DanglingLink, 0},
      {"hard link, afresh", TKind::HardLink, 1}, {"hard link, appending", TKind::HardLink, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = folder.Path() / "bootstrap.log";
    // The previous round left a regular file here. On a link, remove takes away the link and not
    // its target.
    fs::remove(log);
    const fs::path victim = outside.WriteFile("victim.txt", "outside content");
    switch (c.kind) {
      case TKind::Link: fs::create_symlink(victim, log); break;
      // The target does not exist, so writing through the link would create it; the check for
      // created.txt below looks for that.
      case TKind::DanglingLink: fs::create_symlink(outside.Path() / "created.txt", log); break;
      // The outside file's second name must be on the same volume.
      case TKind::HardLink:
        // From the second hard link round on, the copy already exists, hence overwrite_existing.
        fs::copy_file(victim, folder.Path() / "victim-copy.txt", fs::copy_options::overwrite_existing);
        fs::create_hard_link(folder.Path() / "victim-copy.txt", log);
        break;
    }
    auto writer = Writer("bootstrap.log");
    writer->SetOverwrite(c.overwrite);
    writer->Write(Record(6));
    writer->Close();

    // symlink_status looks at the entry itself; status would follow a link and report a regular
    // file as well.
    EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::regular);
    // A count of 1 means the log no longer shares its data with another name.
    EXPECT_EQ(fs::hard_link_count(log), 1u);
    // Even when appending, the content behind the link is not carried over into the new file.
    EXPECT_EQ(folder.ReadFile("bootstrap.log"), LINE);
    EXPECT_EQ(outside.ReadFile("victim.txt"), "outside content");
    EXPECT_FALSE(fs::exists(outside.Path() / "created.txt"));
    if (c.kind == TKind::HardLink) {
      EXPECT_EQ(folder.ReadFile("victim-copy.txt"), "outside content");
    }
  }
}

TEST_F(TFileLogWriterTest, CloseIsHarmlessTwiceAndWithoutFileAndLaterLinesAppend) {
  auto unused = Writer("unused.log");
  unused->Close();
  unused->Close();
  EXPECT_FALSE(Exists("unused.log"));

  auto writer = Writer("closed.log");
  writer->Write(Record(6));
  writer->Close();
  writer->Close();
  // The helper leaves overwrite at its default, which starts a file afresh, as the logger test
  // below shows with its earlier content. The line after Close still appends, so the cut is not
  // repeated when the file is opened again.
  writer->Write(Record(6));
  EXPECT_EQ(folder.ReadFile("closed.log"), LINE + LINE);
}

using TFileLogWriterLoggerTest = TSharedLoggerTest;

TEST_F(TFileLogWriterLoggerTest, LauncherSetupWritesStampedLinesAndEndsWithTheStatistics) {
  TTempFolder folder;
  TCurrentDirGuard currentDir(folder.Path());
  // Old content shows when the cut happens: it must survive the dropped debug record and be gone
  // after the first line that is written.
  folder.WriteFile("bootstrap.log", "previous run\r\n");
  auto writer = std::make_shared<TFileLogWriter>();
  writer->SetLevel(6);
  writer->SetFilename(u"bootstrap.log");
  logger.AddWriter(writer);
  logger.SetHost(u"WORKSTATION");
  logger.LogDebug(u"not at level 6");
  EXPECT_EQ(folder.ReadFile("bootstrap.log"), "previous run\r\n");
  logger.LogInfo(u"Launcher version: 1.0.1");
  logger.LogError(u"Failed");
  // Close adds the statistics as a last Info line that does not count itself: Info stays at 1 for
  // the version line. The debug record is counted although the writer dropped it.
  logger.Close();
  logger.LogInfo(u"after close, to no writer");

  const std::string t = TIMESTAMP_PATTERN;
  // The logger stamps the real time, so a pattern takes the place of fixed bytes. regex_match has
  // to cover the whole content, so neither the previous run nor the line logged after Close may be
  // in it.
  const std::regex expected(t + " WORKSTATION Info: Launcher version: 1\\.0\\.1\r\n" +  //
                            t + " WORKSTATION Error: Failed\r\n" +                      //
                            t + " WORKSTATION Info: \\[Logger\\] Statistics:  Emergency:0  Alert:0  Critical:0"
                                "  Error:1  Warning:0  Notice:0  Info:1  Debug:1\r\n");
  const std::string content = folder.ReadFile("bootstrap.log");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

}  // namespace
