/*
 * Checks creating, listing, opening, moving and deleting on real files in a temporary folder. A
 * test lays out its scene through the fixture's folder or std::filesystem, passes the operation a
 * UTF-16 path from At(), and then compares the return value and, where something should have
 * changed or stayed, the disk itself. Googletest builds a new fixture object for each test, so no
 * test relies on what another one left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/filesystem.h"
#include "tests/support/temp_folder.h"

// What every system's file-system operations must do alike, run on both
// (the cases with links, which Wine cannot make, and with names that are not
// UTF-8 are in filesystem_test.cpp, Linux only).

namespace fs = std::filesystem;

namespace {

class FilesystemContractTest : public testing::Test {
 protected:
  // Takes a relative path, because operator/ lets an absolute one replace the folder. The text is
  // appended as written, so doubled and trailing slashes reach the operation under test.
  Text At(const std::string& relative) const { return (_temp.Path() / relative).u16string(); }
  TTempFolder _temp;
};

}  // namespace

TEST_F(FilesystemContractTest, CreateFolderMakesOneLevel) {
  _temp.WriteFile("file", "x");
  EXPECT_TRUE(CreateFolder(At("one")));
  EXPECT_TRUE(fs::is_directory(_temp.Path() / "one"));
  EXPECT_TRUE(CreateFolder(At("one")));  // existing is fine
  // The parent "two" does not exist: the call has to fail and must not leave that parent behind
  // either.
  EXPECT_FALSE(CreateFolder(At("two/three")));
  EXPECT_FALSE(fs::exists(_temp.Path() / "two"));
  // A file of that name must not pass for the folder that already exists.
  EXPECT_FALSE(CreateFolder(At("file")));
}

TEST_F(FilesystemContractTest, CreateFoldersMakesEveryMissingParent) {
  _temp.WriteFile("file", "x");
  // The doubled and the trailing slash give empty components, which must be skipped: the result is
  // plain a/b/c.
  EXPECT_TRUE(CreateFolders(At("a/b//c/")));
  EXPECT_TRUE(fs::is_directory(_temp.Path() / "a/b/c"));
  EXPECT_TRUE(CreateFolders(At("a/b/c")));
  EXPECT_FALSE(CreateFolders(At("file/below")));
}

TEST_F(FilesystemContractTest, DeleteRemovesReadOnlyFiles) {
  _temp.WriteFile("lib/old.jar", "jar");
  fs::permissions(_temp.Path() / "lib/old.jar", fs::perms::owner_read);
  // POSIX needs write and search permission on the folder to remove an entry, so these stay and
  // only the file's own read-only state is tested.
  fs::permissions(_temp.Path() / "lib", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::owner_write);
  EXPECT_TRUE(DeleteFileForced(At("lib/old.jar")));
  EXPECT_FALSE(fs::exists(_temp.Path() / "lib/old.jar"));
  EXPECT_TRUE(DeleteFileForced(At("lib/missing.jar")));  // nothing there is success
}

TEST_F(FilesystemContractTest, DeleteLeavesFoldersInPlace) {
  _temp.WriteFile("folder/inside.txt", "x");
  fs::create_directory(_temp.Path() / "empty");
  EXPECT_FALSE(DeleteFileForced(At("folder")));
  // An empty folder is the harder case, as the C remove() would delete it on POSIX without
  // complaint.
  EXPECT_FALSE(DeleteFileForced(At("empty")));
  EXPECT_TRUE(fs::exists(_temp.Path() / "folder/inside.txt"));
  EXPECT_TRUE(fs::is_directory(_temp.Path() / "empty"));
}

TEST_F(FilesystemContractTest, ListFolderGivesNamesWithoutDotEntries) {
  _temp.WriteFile("lib/a.jar", "");
  // Given as UTF-16, since Windows reads a narrow path in the ANSI code page.
  std::ofstream(_temp.Path() / u"lib/caf\u00E9.jar").close();
  _temp.WriteFile("lib/sub/deeper.jar", "");
  std::vector<Text> names = ListFolder(At("lib"));
  // The order of a listing is up to the file system, so it is sorted before comparing.
  std::sort(names.begin(), names.end());
  // "sub" is listed but deeper.jar is not: the listing goes one level down.
  EXPECT_EQ(names, (std::vector<Text>{u"a.jar", u"caf\u00E9.jar", u"sub"}));
  fs::create_directory(_temp.Path() / "empty");
  EXPECT_TRUE(ListFolder(At("empty")).empty());
  // An empty result does not tell an empty folder from a missing one or from a file.
  EXPECT_TRUE(ListFolder(At("missing")).empty());
  EXPECT_TRUE(ListFolder(At("lib/a.jar")).empty());
}

TEST_F(FilesystemContractTest, WritingStartsAfreshAndAppendingContinuesAtTheEnd) {
  _temp.WriteFile("log.txt", "old content");
  std::FILE* stream = OpenForWriting(At("log.txt"));
  ASSERT_TRUE(stream);
  // Shorter than the old content, so without truncation "new\r\nontent" would remain. A text-mode
  // stream on Windows would write "\r\r\n".
  std::fputs("new\r\n", stream);
  std::fclose(stream);
  EXPECT_EQ(_temp.ReadFile("log.txt"), "new\r\n");

  stream = OpenForAppending(At("log.txt"));
  ASSERT_TRUE(stream);
  std::fputs("more\r\n", stream);
  std::fclose(stream);
  EXPECT_EQ(_temp.ReadFile("log.txt"), "new\r\nmore\r\n");

  EXPECT_FALSE(OpenForWriting(At("missing/log.txt")));
  // Appending does not create the file; a caller has to open an absent one another way.
  EXPECT_FALSE(OpenForAppending(At("absent.txt")));
}

// Whatever is at the path and is no folder makes way, read-only or not; a
// folder stays with what it holds; a parent on the way is never replaced.
TEST_F(FilesystemContractTest, CreateOwnFolderReplacesAFileButKeepsAFolder) {
  _temp.WriteFile("file", "x");
  _temp.WriteFile("read-only", "x");
  fs::permissions(_temp.Path() / "read-only", fs::perms::owner_read);
  _temp.WriteFile("kept/inside.jar", "in");
  // Four starting points, nothing, a file, a read-only file and a full folder, must end alike:
  // success and a folder.
  for (const char* name : {"new", "file", "read-only", "kept"}) {
    EXPECT_TRUE(CreateOwnFolder(At(name))) << name;
    EXPECT_TRUE(fs::is_directory(_temp.Path() / name)) << name;
  }
  EXPECT_EQ(_temp.ReadFile("kept/inside.jar"), "in");
  _temp.WriteFile("plain", "x");
  EXPECT_FALSE(CreateOwnFolder(At("plain/below")));
  EXPECT_EQ(_temp.ReadFile("plain"), "x");
}

TEST_F(FilesystemContractTest, DeleteTreeRemovesEverythingBelow) {
  _temp.WriteFile("tree/a/b/read-only.txt", "x");
  fs::permissions(_temp.Path() / "tree/a/b/read-only.txt", fs::perms::owner_read);
  _temp.WriteFile("tree/a/c.txt", "x");
  // Folders nested without a file in them have to go as well, the deepest first.
  fs::create_directories(_temp.Path() / "tree/empty/deeper");
  _temp.WriteFile("file.txt", "x");
  _temp.WriteFile("neighbour/keep.txt", "keep");
  EXPECT_TRUE(DeleteTree(At("tree")));
  EXPECT_TRUE(DeleteTree(At("file.txt")));
  // Nothing there counts as success, as with DeleteFileForced.
  EXPECT_TRUE(DeleteTree(At("missing")));
  EXPECT_FALSE(fs::exists(_temp.Path() / "tree"));
  EXPECT_FALSE(fs::exists(_temp.Path() / "file.txt"));
  EXPECT_EQ(_temp.ReadFile("neighbour/keep.txt"), "keep");
}

// A new file takes the place of a file, read-only or not; a folder stays
// and nothing is opened.
TEST_F(FilesystemContractTest, NewFileReplacesAFileButNeverAFolder) {
  _temp.WriteFile("plain.jar", "old content");
  _temp.WriteFile("read-only.jar", "old content");
  fs::permissions(_temp.Path() / "read-only.jar", fs::perms::owner_read);
  for (const char* name : {"plain.jar", "read-only.jar", "new.jar"}) {
    SCOPED_TRACE(name);
    std::FILE* stream = OpenNewFile(At(name));
    ASSERT_TRUE(stream);
    std::fputs("new\n", stream);
    std::fclose(stream);
    EXPECT_EQ(_temp.ReadFile(name), "new\n");  // binary: no "\r" added
  }
  _temp.WriteFile("folder/inside.txt", "x");
  EXPECT_FALSE(OpenNewFile(At("folder")));
  EXPECT_EQ(_temp.ReadFile("folder/inside.txt"), "x");
  EXPECT_FALSE(OpenNewFile(At("missing/new.jar")));
}

TEST_F(FilesystemContractTest, MovePathReplacesAFileButNoFullFolder) {
  _temp.WriteFile("new.txt", "new");
  _temp.WriteFile("old.txt", "old");
  ASSERT_TRUE(MovePath(At("new.txt"), At("old.txt")));
  EXPECT_EQ(_temp.ReadFile("old.txt"), "new");
  EXPECT_FALSE(fs::exists(_temp.Path() / "new.txt"));
  _temp.WriteFile("folder/inside.txt", "x");
  _temp.WriteFile("full/held.txt", "x");
  EXPECT_TRUE(MovePath(At("folder"), At("moved")));
  EXPECT_EQ(_temp.ReadFile("moved/inside.txt"), "x");
  // The target must hold something: POSIX rename replaces an empty folder, so only a full one is
  // refused there.
  EXPECT_FALSE(MovePath(At("moved"), At("full")));
  EXPECT_FALSE(MovePath(At("missing"), At("anywhere")));
  EXPECT_EQ(_temp.ReadFile("full/held.txt"), "x");
}
