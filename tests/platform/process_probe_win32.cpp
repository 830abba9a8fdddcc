// A child for the process tests. "record FILE": writes its command line, its
// working folder (UTF-8) and its process id, one per line, to FILE. "sleep FILE": writes FILE,
// then sleeps for a minute. "spawn FILE": starts "sleep FILE" as its own
// child, then sleeps for a minute.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void WriteUtf8(std::FILE* out, const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  std::fprintf(out, "%s\n", bytes.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"spawn") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return 3;
    Sleep(60000);
    return 0;
  }
  std::FILE* out = _wfopen(argv[2], L"wb");
  if (!out) return 4;
  WriteUtf8(out, GetCommandLineW());
  wchar_t folder[MAX_PATH] = L"";
  GetCurrentDirectoryW(MAX_PATH, folder);
  WriteUtf8(out, folder);
  std::fprintf(out, "%lu\n", GetCurrentProcessId());
  std::fclose(out);
  if (mode == L"sleep") Sleep(60000);
  return 0;
}
