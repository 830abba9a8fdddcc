// A run killed while it writes the record leaves the old record or the new
// one, whole: a process writes two records in turn, over and over, and is
// killed at random moments.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "launcher/trust/verified_files.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int KILLS = 20;

void KeepRecord(TVerifiedFiles& record, int count) {
  TSha256 hasher;
  const TSha256Digest digest = hasher.Finish();
  const std::int64_t old = 10000000000000000;  // long past on either calendar
  for (int i = 0; i < count; ++i) record.Keep(u"library-" + ToText(i) + u".jar", TFileStamp{i, old, 1, 1}, digest);
}

std::string WrittenRecord(const TTempFolder& folder, const Text& path, int count) {
  TVerifiedFiles record;
  KeepRecord(record, count);
  EXPECT_TRUE(record.Save(path));
  return folder.ReadFile("lib.verified");
}

TEST(TVerifiedFilesKillTest, KilledWhileWritingLeavesAWholeRecord) {
  const TTempFolder folder;
  const Text path = FromUtf8((folder.Path() / "lib.verified").string());
  // Large enough that writing one takes many system calls.
  const std::string small = WrittenRecord(folder, path, 3000);
  const std::string large = WrittenRecord(folder, path, 6000);
  std::mt19937 random(12345);
  for (int kill = 0; kill < KILLS; ++kill) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Nothing loaded: each Save writes, and writing is all the loop does.
      TVerifiedFiles records[2];
      KeepRecord(records[0], 3000);
      KeepRecord(records[1], 6000);
      for (int turn = 0; turn < 100000; ++turn) records[turn % 2].Save(path);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    const std::string left = folder.ReadFile("lib.verified");
    EXPECT_TRUE(left == small || left == large) << "kill " << kill << " left " << left.size() << " bytes";
  }
}

}  // namespace
