#include "platform/process.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/program_exit.h"
#include "platform/wide_text_win32.h"

namespace {

// A started process that is not detached: its handle and the job object
// that holds it with every process it starts in turn.
struct TAttached {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null when the system refused the job
};

std::mutex processesMutex;

// Never destroyed: the end-of-program handler may run while static objects
// are being torn down.
std::map<pid_t, TAttached>& Attached() {
  static auto* processes = new std::map<pid_t, TAttached>;
  return *processes;
}

void Release(const TAttached& attached) {
  if (attached.job) CloseHandle(attached.job);
  CloseHandle(attached.process);
}

// Ending the job ends the process together with everything it started.
void EndAttachedProcesses() {
  std::lock_guard lock(processesMutex);
  for (const auto& [pid, attached] : Attached()) {
    if (attached.job) TerminateJobObject(attached.job, 0);
    else TerminateProcess(attached.process, 0);
    Release(attached);
  }
  Attached().clear();
}

bool SetKillOnClose(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

// A job that ends its processes when its last handle closes, so they end
// even when the launcher dies without running its handlers.
HANDLE JobFor(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  if (!SetKillOnClose(job, true) || !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

std::optional<TProcess> StartProcess(const Text& commandLine) {
  static std::once_flag handlerRegistered;
  std::call_once(handlerRegistered, [] { AddEndOfProgramHandler(EndAttachedProcesses); });

  // No program name is given: the system takes the first word of the command
  // line (and appends ".exe" when it has no extension). The command line
  // buffer must be writable.
  std::wstring line = ToWide(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No console, no inherited handle. Suspended until it is in its job, so
  // nothing it starts can escape the job.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  std::lock_guard lock(processesMutex);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
    return std::nullopt;
  const TAttached attached{info.hProcess, JobFor(info.hProcess)};
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  const auto pid = static_cast<pid_t>(info.dwProcessId);
  Attached()[pid] = attached;
  return TProcess{pid};
}

void DetachProcess(const TProcess& process) {
  std::lock_guard lock(processesMutex);
  const auto found = Attached().find(process.pid);
  if (found == Attached().end()) return;
  // The job lives on without the kill flag and without our handle.
  if (found->second.job) SetKillOnClose(found->second.job, false);
  Release(found->second);
  Attached().erase(found);
}
