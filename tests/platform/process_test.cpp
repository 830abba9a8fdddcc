#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/program_exit.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT_LIMIT = 10s;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields of /proc/<pid>/stat after the command name: state, parent, group, session.
struct TProcStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
};

std::optional<TProcStat> ReadProcStat(pid_t pid) {
  const std::string line = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  TProcStat stat;
  pid_t parent = 0;
  fields >> stat.state >> parent >> stat.group >> stat.session;
  return stat;
}

// Ended: gone, or a zombie nobody has collected yet.
bool HasEnded(pid_t pid) {
  const auto stat = ReadProcStat(pid);
  return !stat || stat->state == 'Z';
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  const std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  std::istringstream in(raw);
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

// Blocked in the system call of sleep(1), nanosleep or clock_nanosleep:
// its start-up is over.
bool IsInItsSleep(pid_t pid) {
  std::istringstream call(ReadAll("/proc/" + std::to_string(pid) + "/syscall"));
  int number = -1;
  call >> number;
  return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

std::vector<std::string> DescriptorsOf(pid_t pid) {
  std::vector<std::string> descriptors;
  std::error_code gone;  // a descriptor may close while it is being looked at
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
    const fs::path target = fs::read_symlink(entry.path(), gone);
    if (!gone) descriptors.push_back(entry.path().filename().string() + "->" + target.string());
  }
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

class ProcessTest : public testing::Test {
 protected:
  // Processes orphaned under this one (the children of started scripts) are
  // re-parented to it as a subreaper, so that every one of them is collected.
  ProcessTest() : _cwd(_temp.Path()) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // "sleep" in the current directory, so that a bare word can name it.
    fs::create_symlink(SleepProgram(), _temp.Path() / "sleep");
    // Shows its arguments in /proc/<pid>/cmdline behind "/bin/sh".
    WriteScript("probe", "#!/bin/sh\n" + SleepProgram().string() + " 30\n");
  }
  ~ProcessTest() override {
    for (const pid_t pid : _started) {
      DetachProcess(TProcess{pid});
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; });
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  void WriteScript(const std::string& name, const std::string& script) {
    _temp.WriteFile(name, script);
    fs::permissions(_temp.Path() / name, fs::perms::owner_all);
  }
  static fs::path SleepProgram() { return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep"; }

  // Returns once the new program is in place: the start returns while the
  // kernel is still setting up its arguments and environment.
  std::optional<TProcess> Start(const Text& commandLine) {
    auto process = StartProcess(commandLine);
    if (process) {
      _started.push_back(process->pid);
      const std::string cmdline = "/proc/" + std::to_string(process->pid) + "/cmdline";
      EXPECT_TRUE(WaitUntil([&] { return !ReadAll(cmdline).empty(); })) << ToUtf8(commandLine);
    }
    return process;
  }

  TTempFolder _temp;
  TCurrentDirGuard _cwd;
  std::vector<pid_t> _started;
};

TEST_F(ProcessTest, CommandLineIsSplitAtBlanksAndTabs) {
  const struct {
    Text commandLine;
    std::vector<std::string> expected;
  } cases[] = {
      {u"./probe a b", {"./probe", "a", "b"}},
      {u"  \t./probe\t\ta   b \t", {"./probe", "a", "b"}},
      {u"probe a", {"./probe", "a"}},  // a bare word runs from the current directory
      {u"./probe \"1 2\"", {"./probe", "\"1", "2\""}},  // no quoting
      {u"./probe caf\u00E9", {"./probe", "caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const auto process = Start(c.commandLine);
    ASSERT_TRUE(process) << ToUtf8(c.commandLine);
    std::vector<std::string> expected = {"/bin/sh"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(CommandLineOf(process->pid), expected) << ToUtf8(c.commandLine);
  }
}

TEST_F(ProcessTest, ProcessRunsInItsOwnSessionWithNothingButDevNull) {
  // Descriptors this process holds without close-on-exec must not reach the child.
  const int file = open(_temp.WriteFile("held.txt", "x").c_str(), O_RDONLY);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  setenv("ONDARO_PROCESS_TEST", "inherited", 1);

  const auto process = Start(u"./sleep 30");
  close(file);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  unsetenv("ONDARO_PROCESS_TEST");
  ASSERT_TRUE(process);

  const auto stat = ReadProcStat(process->pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, process->pid);
  EXPECT_EQ(stat->group, process->pid);
  // The program opens and closes files of its own while it starts up, with
  // moments of only three descriptors between them; once it sleeps, what is
  // open stays so, and an inherited descriptor would be among it.
  ASSERT_TRUE(WaitUntil([&] { return IsInItsSleep(process->pid); }));
  EXPECT_EQ(DescriptorsOf(process->pid),
            (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
  const std::string proc = "/proc/" + std::to_string(process->pid);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), fs::canonical(_temp.Path()));
  EXPECT_NE(ReadAll(proc + "/environ").find(std::string("ONDARO_PROCESS_TEST=inherited") + '\0'),
            std::string::npos);
}

TEST_F(ProcessTest, FailedStartGivesNoProcess) {
  _temp.WriteFile("not-executable", "#!/bin/sh\n");
  fs::permissions(_temp.Path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(_temp.Path() / "folder");
  const Text commandLines[] = {u"", u" \t  ", u"./missing-program", u"missing-program 1",
                               u"not-executable", u"./folder", u"true"};  // "true" is not looked up in PATH
  for (const Text& commandLine : commandLines) EXPECT_FALSE(Start(commandLine)) << ToUtf8(commandLine);
  // Nothing half-started is left behind as our child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The ending runs in a forked copy of this test process; what it leaves
// behind is re-parented to this process.
TEST_F(ProcessTest, EndingTheProgramEndsAttachedProcessGroupsButNotDetachedOnes) {
  WriteScript("spawner", "#!/bin/sh\n" + SleepProgram().string() + " 30 &\necho $! > child.pid\nwait\n");
  int report[2];
  ASSERT_EQ(pipe(report), 0);

  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    close(report[0]);
    const auto attached = StartProcess(u"./spawner");
    const auto detached = StartProcess(u"./sleep 30");
    if (!attached || !detached) _exit(2);
    DetachProcess(*detached);
    const pid_t pids[] = {attached->pid, detached->pid};
    if (write(report[1], pids, sizeof pids) != sizeof pids) _exit(3);
    // The spawner's own child must exist before the ending.
    if (!WaitUntil([] {
          std::error_code missing;
          return fs::file_size("child.pid", missing) > 0 && !missing;
        }))
      _exit(4);
    EndProgram();
  }
  close(report[1]);
  pid_t pids[2] = {0, 0};
  const bool reported = read(report[0], pids, sizeof pids) == sizeof pids;
  close(report[0]);
  int status = -1;
  WaitUntil([&] { return waitpid(tester, &status, WNOHANG) == tester; });
  const pid_t grandchild = std::atoi(ReadAll(_temp.Path() / "child.pid").c_str());
  for (const pid_t pid : {pids[0], pids[1], grandchild}) {
    if (pid > 0) _started.push_back(pid);  // collected by the fixture in any case
  }

  ASSERT_TRUE(reported);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(WaitUntil([&] { return HasEnded(pids[0]) && HasEnded(grandchild); }));
  EXPECT_FALSE(HasEnded(pids[1]));
}

}  // namespace
