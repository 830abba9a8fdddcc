// Stands in for a launcher that dies: starts its one argument as a command
// line through StartProcess, then waits a minute for the test to end it with
// TerminateProcess, which runs none of its end-of-program handlers.

#include <windows.h>

#include <cwchar>

#include "platform/process.h"
#include "platform/wide_text_win32.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  if (!StartProcess(FromWide(argv[1], std::wcslen(argv[1])))) return 3;
  Sleep(60000);
  return 0;
}
