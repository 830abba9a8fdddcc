// Stands in for the Java runtime's program in the client start tests: writes
// record.tmp in its working folder with its process id and its command line
// (UTF-8), one a line, renames it to record.txt, then waits for a file "go"
// (at most 5 s) and writes alive.txt when it comes.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

}  // namespace

int wmain() {
  std::FILE* out = _wfopen(L"record.tmp", L"wb");
  if (!out) return 1;
  std::fprintf(out, "%lu\n%s\n", GetCurrentProcessId(), Utf8(GetCommandLineW()).c_str());
  std::fclose(out);
  if (!MoveFileExW(L"record.tmp", L"record.txt", MOVEFILE_REPLACE_EXISTING)) return 1;
  for (int i = 0; i < 100 && GetFileAttributesW(L"go") == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  if (GetFileAttributesW(L"go") == INVALID_FILE_ATTRIBUTES) return 0;
  if (std::FILE* alive = _wfopen(L"alive.txt", L"wb")) std::fclose(alive);
  return 0;
}
