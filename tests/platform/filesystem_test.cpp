/*
 * Checks the file-system operations against what Linux adds: symbolic links, named pipes, devices,
 * /proc and names made of arbitrary bytes. Tests build the scene with std::filesystem or POSIX
 * calls, pass the operation a UTF-16 path, and then look at the entry itself as well as at what a
 * link led to, so that acting through a link shows up. The current directory belongs to the whole
 * process, so the tests that change it put it back at their end. The program path at chosen
 * lengths can only be seen from a program stored there, so that test copies a probe and runs it as
 * a child process.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// On Linux path.string() gives the stored bytes, which are read as UTF-8 here. Names with other
// bytes go through FromPathBytes or are spelt with escapes in the tests.
Text AsText(const fs::path& path) { return FromUtf8(path.string()); }

class FilesystemTest : public testing::Test {
 protected:
  Text At(const std::string& relative) const { return AsText(_temp.Path() / relative); }
  TTempFolder _temp;
};

TEST_F(FilesystemTest, ProgramPathIsThisTestProgram) {
  const fs::path path = ToUtf8(GetProgramPath());
  EXPECT_TRUE(path.is_absolute());
  // Tied to the name of the test executable: renaming the build target breaks this line.
  EXPECT_EQ(path.filename(), "platform_tests");
  // Compares the file behind both paths, not their spelling.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

// A path of exactly `length` bytes below `base`: folders of 100 bytes,
// then a file name of the rest.
fs::path PathOfLength(const fs::path& base, std::size_t length) {
  // Each round adds 101 bytes and runs only while more than 110 are left, so at least 10 remain
  // for the file name. With a base of 40 bytes and length 256 the path grows to 141, then 242, and
  // the last step adds "/" and 13 letters. The base must be at least 2 bytes shorter than
  // `length`, or the unsigned subtraction wraps.
  std::string path = base.string();
  while (length - path.size() > 110) path += "/" + std::string(100, 'd');
  return path + "/" + std::string(length - path.size() - 1, 'p');
}

// Runs the program in its own folder and waits for it (20 s at most);
// true when it ended with status 0.
bool RunInItsFolder(const fs::path& program) {
  // After the fork the child only changes folder and replaces itself with the program; the parent
  // alone goes on to the waiting below.
  const pid_t pid = fork();
  if (pid == 0) {
    // The caller looks for the program's record in this folder, so it must be the current one
    // before the start. A successful execl does not return.
    if (chdir(program.parent_path().c_str()) == 0) execl(program.c_str(), program.c_str(), nullptr);
    // Reached when chdir or execl failed. _exit skips the exit handlers and stream buffers copied
    // from the test process, and the status 127 makes the parent return false.
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    // WNOHANG returns at once with 0 while the child still runs, which keeps the time limit in
    // force. An end by a signal counts as failure, like a status other than 0.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Collects the killed child, so that no zombie process stays behind; its status no longer
  // matters.
  waitpid(pid, &status, 0);
  return false;
}

// The first read takes 256 bytes: a path that fills them exactly may have
// been cut, so it is read again with more room; one byte either side too.
TEST_F(FilesystemTest, ProgramPathIsReadWholeAtAndAroundTheFirstBufferSize) {
  // Found through /proc and not through GetProgramPath, so the test does not lean on the function
  // it checks. The probe must lie beside the test program.
  const fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "program_path_probe";
  for (const std::size_t length : {255u, 256u, 257u}) {
    SCOPED_TRACE(length);
    // The kernel reports a program's path with links resolved, so the expected path must hold
    // none, or both its text and its length would differ.
    const fs::path base = fs::canonical(_temp.Path()) / std::to_string(length);
    // Guards the subtraction in PathOfLength, which would wrap for a longer base.
    ASSERT_LT(base.string().size() + 2, length) << "the temporary folder's path is too long for this test";
    const fs::path program = PathOfLength(base, length);
    ASSERT_EQ(program.string().size(), length);
    fs::create_directories(program.parent_path());
    // A copy, not a link: /proc/self/exe of a linked program would name the link's target.
    // copy_file keeps the permission bits, so the copy can be run.
    fs::copy_file(probe, program);

    ASSERT_TRUE(RunInItsFolder(program));
    std::ifstream record(program.parent_path() / "program-path.txt", std::ios::binary);
    // The whole record is compared: a cut path, or a byte too many, fails.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), program.string());
  }
}

TEST_F(FilesystemTest, CurrentDirectoryRoundTripsWithNonAsciiNames) {
  // Canonical, because the system gives the current directory without links; otherwise the
  // comparison below could fail on the spelling alone.
  const fs::path folder = fs::canonical(_temp.Path()) / "dossier-\xC3\xA9t\xC3\xA9";
  fs::create_directory(folder);
  const Text previous = GetCurrentDir();
  ASSERT_TRUE(SetCurrentDir(AsText(folder)));
  EXPECT_EQ(GetCurrentDir(), AsText(folder));
  // A failed change must leave the current directory as it was.
  EXPECT_FALSE(SetCurrentDir(At("missing")));
  EXPECT_EQ(GetCurrentDir(), AsText(folder));
  ASSERT_TRUE(SetCurrentDir(previous));
}

TEST_F(FilesystemTest, NamesThatAreNotUtf8KeepTheirBytes) {
  // Latin-1 and cut-off UTF-8, as an old archiver or another system leaves them.
  const std::string latin1 = "caf\xE9.jar";
  // 0xC3 opens a two-byte UTF-8 sequence, and the name ends before its second byte.
  const std::string cutOff = "x\xC3";
  _temp.WriteFile(latin1, "12345");
  _temp.WriteFile(cutOff, "1");
  fs::create_directory(_temp.Path() / "dossier-\xE9t\xE9");

  std::vector<Text> names = ListFolder(AsText(_temp.Path()));
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  // A byte that is not UTF-8 becomes 0xDC00 plus its value: 0xE9 gives 0xDCE9. Valid UTF-8 cannot
  // yield such a lone surrogate, so the escape can be turned back into the same byte.
  EXPECT_EQ(names[0], u"caf\xDCE9.jar");
  EXPECT_EQ(names[1], u"dossier-\xDCE9t\xDCE9");
  EXPECT_EQ(names[2], u"x\xDCC3");

  const Text folder = AsText(_temp.Path());
  // The names go back in just as they were listed; a replaced character would lead to no file.
  EXPECT_EQ(GetFileSize(folder + u"/" + names[0]), 5);
  EXPECT_TRUE(FolderExists(folder + u"/" + names[1]));
  EXPECT_TRUE(DeleteFileForced(folder + u"/" + names[0]));
  EXPECT_TRUE(DeleteFileForced(folder + u"/" + names[2]));
  // Looked up by the original bytes, independent of the escaping.
  EXPECT_FALSE(fs::exists(_temp.Path() / latin1));
  EXPECT_FALSE(fs::exists(_temp.Path() / cutOff));

  // The folder of such a name is a current directory like any other.
  const Text previous = GetCurrentDir();
  // FromPathBytes matches the way the other names are escaped; the canonical path makes the text
  // comparable with GetCurrentDir.
  const Text inside = FromPathBytes(fs::canonical(_temp.Path()).string()) + u"/" + names[1];
  ASSERT_TRUE(SetCurrentDir(inside));
  EXPECT_EQ(GetCurrentDir(), inside);
  ASSERT_TRUE(SetCurrentDir(previous));
}

TEST_F(FilesystemTest, EveryOperationReachesNamesThatAreNotUtf8) {
  // Names as ListFolder gives them back: each byte that is not UTF-8 escaped.
  const Text folder = FromPathBytes(fs::canonical(_temp.Path()).string()) + u"/dossier-\xDCE9";
  ASSERT_TRUE(CreateFolder(folder));
  // Checked with the raw byte: the folder must carry 0xE9 on disk, not an encoded form of the
  // escape.
  EXPECT_TRUE(fs::is_directory(_temp.Path() / "dossier-\xE9"));
  EXPECT_EQ(GetPathType(folder), TPathType::FOLDER);

  std::FILE* stream = OpenNewFile(folder + u"/caf\xDCE9.jar");
  ASSERT_NE(stream, nullptr);
  std::fputs("12345", stream);
  std::fclose(stream);
  EXPECT_TRUE(FileExists(folder + u"/caf\xDCE9.jar"));
  EXPECT_EQ(GetPathType(folder + u"/caf\xDCE9.jar"), TPathType::FILE);

  // Source and destination both hold an escaped byte, in the folder and in the file name.
  ASSERT_TRUE(MovePath(folder + u"/caf\xDCE9.jar", folder + u"/th\xDCE9.jar"));
  EXPECT_EQ(GetFileSize(folder + u"/th\xDCE9.jar"), 5);
  EXPECT_TRUE(fs::exists(_temp.Path() / "dossier-\xE9" / "th\xE9.jar"));

  // The tree still holds th\xE9.jar, so the names met on the way down must keep their bytes too.
  EXPECT_TRUE(DeleteTree(folder));
  EXPECT_FALSE(fs::exists(_temp.Path() / "dossier-\xE9"));
}

TEST_F(FilesystemTest, SizesAndExistence) {
  _temp.WriteFile("five.bin", "12345");
  _temp.WriteFile("empty.bin", "");
  fs::create_directory(_temp.Path() / "folder");
  fs::create_symlink(_temp.Path() / "five.bin", _temp.Path() / "link-to-file");
  fs::create_symlink(_temp.Path() / "folder", _temp.Path() / "link-to-folder");
  fs::create_symlink(_temp.Path() / "missing", _temp.Path() / "dangling");
  const struct {
    const char* name;
    // A value of -2 means that the size is not checked, since a folder's size depends on the file
    // system.
    std::int64_t size;  // -1 when absent
    // True for the dangling link: PathExists looks at the entry itself, while the size,
    // FolderExists and FileExists follow a link to its target.
    bool exists;
    bool folder;
    bool file;
    // The type is that of the entry, so a link is LINK whatever it leads to.
    TPathType type;
  } cases[] = {{"five.bin", 5, true, false, true, TPathType::FILE},
               {"empty.bin", 0, true, false, true, TPathType::FILE},
               {"link-to-file", 5, true, false, true, TPathType::LINK},
               {"link-to-folder", -2, true, true, false, TPathType::LINK},
               {"folder", -2, true, true, false, TPathType::FOLDER},
               {"dangling", -1, true, false, false, TPathType::LINK},
               {"missing", -1, false, false, false, TPathType::NONE},
               {"five.bin/below", -1, false, false, false, TPathType::NONE},
               {"/dev/null", 0, true, false, false, TPathType::OTHER}};
  for (const auto& c : cases) {
    // A name with a leading slash, here /dev/null, is used as it is and not looked for in the
    // temporary folder.
    const Text path = c.name[0] == '/' ? FromUtf8(c.name) : At(c.name);
    if (c.size != -2) {
      EXPECT_EQ(GetFileSize(path), c.size) << c.name;
    }
    EXPECT_EQ(PathExists(path), c.exists) << c.name;
    EXPECT_EQ(FolderExists(path), c.folder) << c.name;
    EXPECT_EQ(FileExists(path), c.file) << c.name;
    EXPECT_EQ(GetPathType(path), c.type) << c.name;
  }
}

TEST_F(FilesystemTest, CreateOwnFolderReplacesWhatIsNoFolder) {
  _temp.WriteFile("file", "x");
  fs::permissions(_temp.Path() / "file", fs::perms::owner_read);
  _temp.WriteFile("kept/inside.jar", "in");
  _temp.WriteFile("elsewhere/target", "target");
  // Leads to "kept", so a replacement that followed the link would delete or reuse the folder
  // whose content is checked below.
  fs::create_directory_symlink(_temp.Path() / "kept", _temp.Path() / "folder-link");
  fs::create_symlink(_temp.Path() / "elsewhere/target", _temp.Path() / "file-link");
  fs::create_symlink(_temp.Path() / "missing", _temp.Path() / "dangling");

  for (const char* name : {"new", "file", "kept", "folder-link", "file-link", "dangling"}) {
    EXPECT_TRUE(CreateOwnFolder(At(name))) << name;
    // is_directory follows links and would accept folder-link untouched, hence the separate look
    // at the links further down.
    EXPECT_TRUE(fs::is_directory(_temp.Path() / name)) << name;
  }
  EXPECT_EQ(_temp.ReadFile("kept/inside.jar"), "in");
  // A link is no folder of ours, whatever it leads to: the folder there is
  // new, and the one it led to is still whole.
  for (const char* link : {"folder-link", "file-link", "dangling"}) EXPECT_FALSE(fs::is_symlink(_temp.Path() / link));
  // If this were still the link, inside.jar would show up here.
  EXPECT_TRUE(fs::is_empty(_temp.Path() / "folder-link"));
  EXPECT_EQ(_temp.ReadFile("elsewhere/target"), "target");
  // Only the named path is replaced, never a parent on the way to it.
  _temp.WriteFile("plain", "x");
  EXPECT_FALSE(CreateOwnFolder(At("plain/below")));
  EXPECT_EQ(_temp.ReadFile("plain"), "x");
}

TEST_F(FilesystemTest, DeleteRemovesALinkAsALinkAndLeavesItsTargetAlone) {
  _temp.WriteFile("target.jar", "keep");
  // chmod follows links, so clearing a read-only state through link.jar would change this file;
  // the permissions are compared at the end.
  fs::permissions(_temp.Path() / "target.jar", fs::perms::owner_read);
  fs::create_symlink(_temp.Path() / "target.jar", _temp.Path() / "link.jar");
  fs::create_symlink(_temp.Path() / "missing", _temp.Path() / "dangling.jar");
  EXPECT_TRUE(DeleteFileForced(At("link.jar")));
  EXPECT_TRUE(DeleteFileForced(At("dangling.jar")));
  // is_symlink looks at the entry itself. fs::exists follows it and would call a dangling link
  // absent even while it is still there.
  EXPECT_FALSE(fs::is_symlink(_temp.Path() / "link.jar"));
  EXPECT_FALSE(fs::is_symlink(_temp.Path() / "dangling.jar"));
  EXPECT_EQ(fs::status(_temp.Path() / "target.jar").permissions(), fs::perms::owner_read);
  EXPECT_EQ(_temp.ReadFile("target.jar"), "keep");
}

TEST_F(FilesystemTest, DeleteTreeRemovesEverythingBelowAndFollowsNoLink) {
  _temp.WriteFile("tree/a/b/read-only.txt", "x");
  fs::permissions(_temp.Path() / "tree/a/b/read-only.txt", fs::perms::owner_read);
  _temp.WriteFile("elsewhere/keep.txt", "keep");
  // A link inside the tree and another as the top path, both to the same outside folder: they are
  // to be removed as entries, with keep.txt left whole.
  fs::create_directory_symlink(_temp.Path() / "elsewhere", _temp.Path() / "tree/a/link");
  _temp.WriteFile("file.txt", "x");
  fs::create_symlink(_temp.Path() / "elsewhere", _temp.Path() / "top-link");

  EXPECT_TRUE(DeleteTree(At("tree")));
  EXPECT_TRUE(DeleteTree(At("file.txt")));
  EXPECT_TRUE(DeleteTree(At("top-link")));
  EXPECT_TRUE(DeleteTree(At("missing")));
  EXPECT_FALSE(fs::exists(_temp.Path() / "tree"));
  EXPECT_FALSE(fs::exists(_temp.Path() / "file.txt"));
  EXPECT_FALSE(fs::is_symlink(_temp.Path() / "top-link"));
  EXPECT_EQ(_temp.ReadFile("elsewhere/keep.txt"), "keep");
}

TEST_F(FilesystemTest, MovePathReplacesFilesAndLinksButNoFullFolder) {
  _temp.WriteFile("new.txt", "new");
  _temp.WriteFile("old.txt", "old");
  ASSERT_TRUE(MovePath(At("new.txt"), At("old.txt")));
  EXPECT_EQ(_temp.ReadFile("old.txt"), "new");
  EXPECT_FALSE(fs::exists(_temp.Path() / "new.txt"));

  _temp.WriteFile("target.txt", "keep");
  fs::create_symlink(_temp.Path() / "target.txt", _temp.Path() / "link.txt");
  _temp.WriteFile("over-link.txt", "replaces the link");
  // The link itself gives way. Writing through it would put the new text into target.txt.
  ASSERT_TRUE(MovePath(At("over-link.txt"), At("link.txt")));
  EXPECT_FALSE(fs::is_symlink(_temp.Path() / "link.txt"));
  EXPECT_EQ(_temp.ReadFile("link.txt"), "replaces the link");
  EXPECT_EQ(_temp.ReadFile("target.txt"), "keep");

  _temp.WriteFile("folder/inside.txt", "x");
  _temp.WriteFile("full/held.txt", "x");
  EXPECT_TRUE(MovePath(At("folder"), At("moved")));
  EXPECT_EQ(_temp.ReadFile("moved/inside.txt"), "x");
  EXPECT_FALSE(MovePath(At("moved"), At("full")));
  EXPECT_FALSE(MovePath(At("missing"), At("anywhere")));
  EXPECT_EQ(_temp.ReadFile("full/held.txt"), "x");
}

// A named pipe where the log or config.xml goes would block the open until
// someone reads it: a new file takes its place at once.
TEST_F(FilesystemTest, OwnFilesReplaceANamedPipeWithoutWaiting) {
  for (const bool afresh : {true, false}) {
    SCOPED_TRACE(afresh ? "afresh" : "appending");
    const fs::path pipe = _temp.Path() / "bootstrap.log";
    // The first round leaves a regular file here, and mkfifo fails on a path that exists.
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    // OpenForAppending opens no absent file, yet a pipe at the path gives a new, empty one.
    std::FILE* stream = afresh ? OpenForWriting(At("bootstrap.log")) : OpenForAppending(At("bootstrap.log"));
    ASSERT_TRUE(stream);
    std::fputs("line\r\n", stream);
    std::fclose(stream);
    // Reading the line back is not enough: the entry itself must have become a regular file.
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::regular);
    EXPECT_EQ(_temp.ReadFile("bootstrap.log"), "line\r\n");
  }
}

// What the launcher reads is a regular file (a link to one included), never
// opened in a way that waits: a named pipe, a folder or a device there is no
// file at all, and a file over its bound is none either.
TEST_F(FilesystemTest, ReadsTakeRegularFilesWithinTheirBoundOnly) {
  // Ten digits and "\r\n" make 12 bytes, so a bound of 12 still gives the content. A bound of 11
  // gives nothing, not the first 11 bytes.
  _temp.WriteFile("plain.txt", "1800000000\r\n");
  fs::create_symlink(_temp.Path() / "plain.txt", _temp.Path() / "link.txt");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((_temp.Path() / "pipe.txt").c_str(), 0666), 0);
  fs::create_directory(_temp.Path() / "folder.txt");
  // An endless device behind a link: following the link must still end in a refusal.
  fs::create_symlink("/dev/zero", _temp.Path() / "zero.txt");
  const struct {
    const char* name;
    std::size_t bound;
    std::optional<std::string> content;
    bool opens;
  } cases[] = {
      {"plain.txt", 64, "1800000000\r\n", true},
      {"plain.txt", 12, "1800000000\r\n", true},
      {"plain.txt", 11, std::nullopt, true},
      {"link.txt", 64, "1800000000\r\n", true},
      {"pipe.txt", 64, std::nullopt, false},
      {"folder.txt", 64, std::nullopt, false},
      {"zero.txt", 64, std::nullopt, false},
      {"missing.txt", 64, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " up to " + std::to_string(c.bound));
    EXPECT_EQ(ReadFileUpTo(At(c.name), c.bound), c.content);
    // OpenForReading takes no bound, so plain.txt opens even in the case where ReadFileUpTo
    // refuses it.
    if (c.opens) {
      std::FILE* stream = OpenForReading(At(c.name));
      EXPECT_TRUE(stream);
      // EXPECT_TRUE does not end the test, and fclose must not be given a null stream.
      if (stream) std::fclose(stream);
    } else {
      EXPECT_EQ(OpenForReading(At(c.name)), nullptr);
    }
  }
}

// A new file takes the place of a file, a link or a dangling link without
// touching what a link leads to; a folder stays and nothing is opened.
TEST_F(FilesystemTest, NewFileReplacesWhatIsAtThePathButNeverAFolder) {
  const fs::path target = _temp.WriteFile("target.txt", "target");
  fs::permissions(target, fs::perms::owner_read);
  _temp.WriteFile("plain.jar", "old content");
  fs::permissions(_temp.Path() / "plain.jar", fs::perms::owner_read);
  fs::create_symlink(target, _temp.Path() / "link.jar");
  // Opening this link for writing in the ordinary way would create created.txt; its absence at the
  // end shows that the link was replaced instead.
  fs::create_symlink(_temp.Path() / "created.txt", _temp.Path() / "dangling.jar");
  for (const char* name : {"plain.jar", "link.jar", "dangling.jar", "new.jar"}) {
    SCOPED_TRACE(name);
    std::FILE* stream = OpenNewFile(At(name));
    ASSERT_TRUE(stream);
    std::fputs("new", stream);
    std::fclose(stream);
    // symlink_status does not follow links, so a link to a regular file fails here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(_temp.Path() / name)));
    EXPECT_EQ(_temp.ReadFile(name), "new");
  }
  EXPECT_EQ(_temp.ReadFile("target.txt"), "target");
  // The read-only state must survive too: making link.jar writable by its path would have changed
  // the target.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read);
  EXPECT_FALSE(fs::exists(_temp.Path() / "created.txt"));

  _temp.WriteFile("folder/inside.txt", "x");
  EXPECT_FALSE(OpenNewFile(At("folder")));
  EXPECT_EQ(_temp.ReadFile("folder/inside.txt"), "x");
  // The parent folder is not created on the way.
  EXPECT_FALSE(OpenNewFile(At("missing/new.jar")));
}

}  // namespace
