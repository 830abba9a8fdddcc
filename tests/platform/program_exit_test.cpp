#include "platform/program_exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
#include <sys/wait.h>
#endif

namespace {

// Every ending is observed in a child process, so that no handler stays
// registered in the test process.
class ProgramExitDeathTest : public testing::Test {
 protected:
  ProgramExitDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct TEnded {};

TEST_F(ProgramExitDeathTest, HandlersRunInReverseOrderOfRegistration) {
  EXPECT_EXIT(
      {
        AddEndOfProgramHandler([] { std::fputs("registered first\n", stderr); });
        AddEndOfProgramHandler([] { std::fputs("registered second\n", stderr); });
        EndProgram();
      },
      testing::ExitedWithCode(0), "registered second\nregistered first\n");
}

TEST_F(ProgramExitDeathTest, EndsWithStatusZeroFromASecondThreadWhileTheMainThreadWaits) {
  EXPECT_EXIT(
      {
        AddEndOfProgramHandler([] { std::fputs("handler ran\n", stderr); });
        std::thread worker([] { EndProgram(); });
        worker.join();  // never returns: the worker ends the process
        std::_Exit(5);
      },
      testing::ExitedWithCode(0), "handler ran");
}

TEST_F(ProgramExitDeathTest, TwoThreadsEndingAtOnceRunTheHandlersOnce) {
  EXPECT_EXIT(
      {
        static std::atomic<int> runs{0};
        AddEndOfProgramHandler([] {
          if (++runs > 1) std::_Exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the other thread arrive
        });
        std::thread first([] { EndProgram(); });
        std::thread second([] { EndProgram(); });
        first.join();
        second.join();
        std::_Exit(5);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProgramExitDeathTest, StaticObjectsAreNotTornDown) {
  struct TTornDown {
    ~TTornDown() { std::_Exit(4); }
  };
  EXPECT_EXIT(
      {
        static TTornDown object;
        EndProgram();
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProgramExitDeathTest, BufferedOutputIsFlushed) {
  EXPECT_EXIT(
      {
        // Only standard error is captured, so it is made fully buffered.
        std::setvbuf(stderr, nullptr, _IOFBF, 1024);
        std::fputs("still buffered", stderr);
        EndProgram();
      },
      testing::ExitedWithCode(0), "still buffered");
}

TEST_F(ProgramExitDeathTest, TestHookRunsAfterTheHandlersInsteadOfTheExit) {
  EXPECT_EXIT(
      {
        AddEndOfProgramHandler([] { std::fputs("handler\n", stderr); });
        SetEndProgramHookForTests([] {
          std::fputs("hook\n", stderr);
          throw TEnded{};
        });
        try {
          EndProgram();
        } catch (const TEnded&) {
          std::fputs("observed\n", stderr);
        }
        SetEndProgramHookForTests(nullptr);
        EndProgram();
      },
      testing::ExitedWithCode(0), "handler\nhook\nobserved\nhandler\n");
}

#if defined(__SANITIZE_ADDRESS__)
// Memory that nothing refers to any more; many blocks, so that a stray copy
// of one pointer in a register cannot hide them all.
[[gnu::noinline]] void LoseMemory() {
  for (int i = 0; i < 64; ++i) {
    char* volatile block = new char[100];
    static_cast<void>(block);
  }
}

// The immediate exit skips the exit handlers that run the leak check of an
// AddressSanitizer build; the ending runs it itself.
TEST_F(ProgramExitDeathTest, UnderAddressSanitizerTheEndingChecksForLeaks) {
  EXPECT_EXIT(
      {
        LoseMemory();
        EndProgram();
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
}
#endif

}  // namespace
