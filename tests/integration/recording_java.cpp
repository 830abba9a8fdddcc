// Stands in for a Java runtime's bin/java.exe in the Windows build's
// real-program tests and in the Windows demo: records how it was started
// into client-run.txt in its working folder, as UTF-8 lines
//   program=<its own file>  cwd=<working folder>  commandline=<as received>
//   arg=<each word, as the C runtime splits them>  console=none|attached
//   stdout=none|open  job=yes|no  pid=<process id>
// and exits. The record is written to a part file and renamed, so a record
// that exists is complete.
//
// When a file client-hold lies in the working folder, it stays until that
// file is gone (at most HOLD_LIMIT_MS), then writes client-end.txt: a test
// sees whether the client outlives the launcher that started it.

#include <windows.h>

#include <string>

namespace {

constexpr DWORD HOLD_LIMIT_MS = 60000;
constexpr DWORD HOLD_POLL_MS = 50;
constexpr const wchar_t* RECORD = L"client-run.txt";
constexpr const wchar_t* RECORD_PART = L"client-run.part";
constexpr const wchar_t* HOLD = L"client-hold";
constexpr const wchar_t* END_RECORD = L"client-end.txt";

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::wstring ProgramFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) return path.substr(0, length);
    path.resize(path.size() * 2);
  }
}

std::wstring WorkingFolder() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring path(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, path.data());
  return path.substr(0, length);
}

bool InJob() {
  BOOL inJob = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob;
}

// A process started without a console has no usable standard output.
bool HasStandardOutput() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output != nullptr && output != INVALID_HANDLE_VALUE;
}

bool WriteWhole(const wchar_t* part, const wchar_t* name, const std::string& content) {
  const HANDLE file = CreateFileW(part, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  CloseHandle(file);
  return ok && MoveFileExW(part, name, MOVEFILE_REPLACE_EXISTING);
}

std::string Record(int argc, wchar_t** argv) {
  std::string record;
  const auto line = [&record](const char* key, const std::string& value) {
    record += key;
    record += '=';
    record += value;
    record += '\n';
  };
  line("program", Utf8(ProgramFile()));
  line("cwd", Utf8(WorkingFolder()));
  line("commandline", Utf8(GetCommandLineW()));
  for (int i = 0; i < argc; ++i) line("arg", Utf8(argv[i]));
  line("console", GetConsoleWindow() ? "attached" : "none");
  line("stdout", HasStandardOutput() ? "open" : "none");
  line("job", InJob() ? "yes" : "no");
  line("pid", std::to_string(GetCurrentProcessId()));
  return record;
}

bool Exists(const wchar_t* name) { return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool hold = Exists(HOLD);
  if (!WriteWhole(RECORD_PART, RECORD, Record(argc, argv))) return 1;
  if (!hold) return 0;
  for (DWORD waited = 0; waited < HOLD_LIMIT_MS && Exists(HOLD); waited += HOLD_POLL_MS) Sleep(HOLD_POLL_MS);
  return WriteWhole(L"client-end.part", END_RECORD, "ended\n") ? 0 : 1;
}
