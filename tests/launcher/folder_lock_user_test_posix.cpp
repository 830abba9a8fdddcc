// Another user's launcher in a folder shared by a group: a lock file made by
// an older launcher with 0644 is one that user may only read. Its lock still
// holds that user's launcher off. A forked process takes the other user's
// part.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_lock.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr auto CHILD_WAIT = std::chrono::seconds(10);

// What the other user's launcher found, as its exit status.
enum TFound { LOCKED_OUT = 0, NO_OTHER_USER = 10, NOT_OPENED = 11, NOT_LOCKED_OUT = 12, RECORD_UNREAD = 13 };

int ActAsAnotherUser(const Text& path) {
  if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return NO_OTHER_USER;
  TFileLock lock;
  if (!lock.Open(path)) return NOT_OPENED;
  if (lock.TryLock()) return NOT_LOCKED_OUT;
  return lock.ReadRecord() == "3" ? LOCKED_OUT : RECORD_UNREAD;
}

// The child's exit status, waited for at most CHILD_WAIT; -1 when it had to be killed.
int WaitForChild(pid_t child) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + CHILD_WAIT;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TFileLockOtherUserTest, ALockFileThisUserMayOnlyReadStillLocks) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const TTempFolder folder;
  // The other user reaches the file through the folders above it.
  for (std::filesystem::path up = folder.Path(); up != up.root_path(); up = up.parent_path()) {
    struct stat info {};
    if (stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      if (up != folder.Path()) GTEST_SKIP() << up << " is closed to other users";
    }
  }
  chmod(folder.Path().c_str(), 0777);
  const std::filesystem::path file = folder.WriteFile("bootstrap.lock", "3");
  chmod(file.c_str(), 0644);
  const Text path = FromUtf8(file.string());
  TFileLock holder;
  ASSERT_TRUE(holder.Open(path));
  ASSERT_TRUE(holder.TryLock());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ActAsAnotherUser(path));

  EXPECT_EQ(WaitForChild(child), LOCKED_OUT);
}

}  // namespace
