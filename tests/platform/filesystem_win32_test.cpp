#include "platform/filesystem.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

Text TextOf(const fs::path& path) { return path.u16string(); }

class FilesystemWin32Test : public ::testing::Test {
 protected:
  TTempFolder folder;
  Text root = TextOf(folder.Path()) + u"/";
};

}  // namespace

TEST_F(FilesystemWin32Test, ProgramPathIsThisExecutable) {
  const Text path = GetProgramPath();
  EXPECT_TRUE(path.ends_with(u".exe"));
  EXPECT_GT(GetFileSize(path), 0);
}

// Names beyond ASCII and the system code page reach the system unchanged.
TEST_F(FilesystemWin32Test, WideNamesWorkThroughout) {
  for (const Text name : {Text(u"Ren\u00e9e"), Text(u"\u65e5\u672c"), Text(u"caf\u00e9 \u65e5\u672c")}) {
    SCOPED_TRACE(ToUtf8(name));
    const Text sub = root + name;
    ASSERT_TRUE(CreateFolders(sub + u"/lib\\deep"));
    EXPECT_TRUE(FolderExists(sub + u"/lib/deep"));

    std::FILE* file = OpenForWriting(sub + u"/" + name + u".log");
    ASSERT_NE(file, nullptr);
    std::fputs("line\r\n", file);
    std::fclose(file);
    file = OpenForAppending(sub + u"/" + name + u".log");
    ASSERT_NE(file, nullptr);
    std::fputs("more\r\n", file);
    std::fclose(file);
    EXPECT_EQ(GetFileSize(sub + u"/" + name + u".log"), 12);

    std::vector<Text> names = ListFolder(sub);
    std::vector<Text> expected{name + u".log", u"lib"};
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    const Text before = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(sub));
    EXPECT_TRUE(GetCurrentDir().ends_with(name));
    EXPECT_EQ(GetFileSize(name + u".log"), 12);
    ASSERT_TRUE(SetCurrentDir(before));
  }
}

TEST_F(FilesystemWin32Test, SizesAndKindsOfPaths) {
  folder.WriteFile("five.bin", "12345");
  EXPECT_EQ(GetFileSize(root + u"five.bin"), 5);
  EXPECT_EQ(GetFileSize(root + u"missing.bin"), -1);
  EXPECT_TRUE(PathExists(root + u"five.bin"));
  EXPECT_FALSE(PathExists(root + u"missing.bin"));
  EXPECT_FALSE(FolderExists(root + u"five.bin"));
  EXPECT_TRUE(FolderExists(root));
  EXPECT_TRUE(CreateFolder(root + u"one"));
  EXPECT_TRUE(CreateFolder(root + u"one"));  // already there
  EXPECT_FALSE(CreateFolder(root + u"five.bin"));
  EXPECT_FALSE(CreateFolder(root + u"no/such/parent"));
}

TEST_F(FilesystemWin32Test, DeleteFileForcedRemovesReadOnlyFilesButNoFolders) {
  folder.WriteFile("read-only.jar", "x");
  const std::wstring wide(fs::path(folder.Path() / "read-only.jar").wstring());
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFileForced(root + u"read-only.jar"));
  EXPECT_FALSE(PathExists(root + u"read-only.jar"));
  EXPECT_TRUE(DeleteFileForced(root + u"never-there.jar"));
  ASSERT_TRUE(CreateFolder(root + u"folder.jar"));
  EXPECT_FALSE(DeleteFileForced(root + u"folder.jar"));
  EXPECT_TRUE(FolderExists(root + u"folder.jar"));
}

TEST_F(FilesystemWin32Test, ListingAMissingFolderIsEmpty) {
  EXPECT_TRUE(ListFolder(root + u"missing").empty());
  EXPECT_EQ(OpenForAppending(root + u"missing.log"), nullptr);
}

// Windows' MoveFileExW alone refuses to replace a read-only file (Wine lets
// it, so here only the outcome shows); the staged runtime must still take
// its place.
TEST_F(FilesystemWin32Test, MovePathReplacesAReadOnlyFileAndKeepsItWhenNothingComes) {
  const auto readOnly = [&](const char* name) {
    const DWORD attributes = GetFileAttributesW(fs::path(folder.Path() / name).wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  };
  folder.WriteFile("staged.txt", "new");
  folder.WriteFile("installed.txt", "old");
  ASSERT_TRUE(SetFileAttributesW(fs::path(folder.Path() / "installed.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));

  ASSERT_TRUE(MovePath(root + u"staged.txt", root + u"installed.txt"));
  EXPECT_EQ(folder.ReadFile("installed.txt"), "new");
  EXPECT_FALSE(PathExists(root + u"staged.txt"));
  EXPECT_FALSE(readOnly("installed.txt"));  // the moved file's own attributes

  // A failed move leaves the read-only file as it was.
  ASSERT_TRUE(SetFileAttributesW(fs::path(folder.Path() / "installed.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(MovePath(root + u"missing.txt", root + u"installed.txt"));
  EXPECT_EQ(folder.ReadFile("installed.txt"), "new");
  EXPECT_TRUE(readOnly("installed.txt"));
  SetFileAttributesW(fs::path(folder.Path() / "installed.txt").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// As rename does on Linux: only an empty folder gives way, and only to a folder.
TEST_F(FilesystemWin32Test, MovePathPutsNoFileInAFoldersPlace) {
  folder.WriteFile("file.txt", "f");
  ASSERT_TRUE(CreateFolder(root + u"empty"));
  EXPECT_FALSE(MovePath(root + u"file.txt", root + u"empty"));
  EXPECT_TRUE(FolderExists(root + u"empty"));
  EXPECT_EQ(folder.ReadFile("file.txt"), "f");

  folder.WriteFile("moved/inside.txt", "x");
  EXPECT_TRUE(MovePath(root + u"moved", root + u"empty"));
  EXPECT_EQ(folder.ReadFile("empty/inside.txt"), "x");
}
