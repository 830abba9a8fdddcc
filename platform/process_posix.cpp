#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/program_exit.h"

extern char** environ;

namespace {

std::mutex processesMutex;

// Started and not detached. Never destroyed: the end-of-program handler may
// run while static objects are being torn down.
std::vector<pid_t>& Attached() {
  static auto* processes = new std::vector<pid_t>;
  return *processes;
}

// Each process leads its own session and process group, so ending the group
// ends it together with the children it started.
void EndAttachedProcesses() {
  std::lock_guard lock(processesMutex);
  for (const pid_t pid : Attached()) kill(-pid, SIGKILL);
  Attached().clear();
}

std::vector<std::string> SplitWords(const std::string& commandLine) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while ((start = commandLine.find_first_not_of(" \t", start)) != std::string::npos) {
    const std::size_t end = commandLine.find_first_of(" \t", start);
    words.push_back(commandLine.substr(start, end - start));
    start = end;
  }
  return words;
}

// Spawn settings released on every path out of SpawnDetached.
struct TSpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  TSpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~TSpawnSettings() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

std::optional<pid_t> SpawnDetached(const std::string& program, std::vector<std::string>& words) {
  TSpawnSettings settings;
  bool prepared =
      posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1) == 0;

  // The new process starts with no blocked signal and default dispositions,
  // whatever this process's threads have set for themselves.
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  prepared = prepared &&
             posix_spawnattr_setflags(&settings.attributes,
                                      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
             posix_spawnattr_setsigmask(&settings.attributes, &noSignals) == 0 &&
             posix_spawnattr_setsigdefault(&settings.attributes, &allSignals) == 0;
  if (!prepared) return std::nullopt;

  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // posix_spawn reports a failed exec as its result, and no process remains.
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ) != 0)
    return std::nullopt;
  return pid;
}

}  // namespace

std::optional<TProcess> StartProcess(const Text& commandLine) {
  std::vector<std::string> words = SplitWords(ToPathBytes(commandLine));
  if (words.empty()) return std::nullopt;
  // The program is never looked up in PATH: a bare name means the current directory.
  const std::string program = words[0].find('/') == std::string::npos ? "./" + words[0] : words[0];

  static std::once_flag handlerRegistered;
  std::call_once(handlerRegistered, [] { AddEndOfProgramHandler(EndAttachedProcesses); });

  std::lock_guard lock(processesMutex);
  const std::optional<pid_t> pid = SpawnDetached(program, words);
  if (!pid) return std::nullopt;
  Attached().push_back(*pid);
  return TProcess{*pid};
}

void DetachProcess(const TProcess& process) {
  std::lock_guard lock(processesMutex);
  std::erase(Attached(), process.pid);
}
