#include "platform/filesystem.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

namespace {

// A path of exactly `length` UTF-16 units below `base`: folders of 100,
// then a file name of the rest.
std::wstring PathOfLength(const std::wstring& base, std::size_t length) {
  std::wstring path = base;
  while (length - path.size() > 110) path += L"\\" + std::wstring(100, L'd');
  return path + L"\\" + std::wstring(length - path.size() - 5, L'p') + L".exe";
}

// Runs the program in its own folder and waits for it (20 s at most);
// true when it ended with status 0. It is named relative to that folder,
// made current here: the system refuses a program path of MAX_PATH units
// or more, but the program's own path may be that long.
bool RunInItsFolder(const std::wstring& program) {
  const std::size_t slash = program.rfind(L'\\');
  const std::wstring name = program.substr(slash + 1);
  TCurrentDirGuard here{fs::path(program.substr(0, slash))};
  std::wstring line = name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(name.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return false;
  }
  CloseHandle(info.hThread);
  DWORD status = 1;
  if (WaitForSingleObject(info.hProcess, 20000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
  else GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  return status == 0;
}

}  // namespace

// The first read takes MAX_PATH (260) units. A full buffer may hold a cut
// path (Windows cuts a 260-unit path to 259 and its NUL, Wine a longer one to
// 260), so it is read again with more room; one unit either side too.
TEST_F(FilesystemWin32Test, ProgramPathIsReadWholeAtAndAroundTheFirstBufferSize) {
  const fs::path probe = fs::path(GetProgramPath()).parent_path() / "program_path_probe.exe";
  for (const std::size_t length : {259u, 260u, 261u}) {
    SCOPED_TRACE(length);
    const std::wstring base = (folder.Path() / std::to_wstring(length)).wstring();
    ASSERT_LT(base.size() + 6, length) << "the temporary folder's path is too long for this test";
    const std::wstring program = PathOfLength(base, length);
    ASSERT_EQ(program.size(), length);
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(probe, program);

    ASSERT_TRUE(RunInItsFolder(program));
    std::ifstream record(fs::path(program).parent_path() / "program-path.txt", std::ios::binary);
    EXPECT_EQ(FromUtf8(std::string(std::istreambuf_iterator<char>(record), {})), Text(program.begin(), program.end()));
  }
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
