#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "gui/win32_backend.h"
#include "launcher/pipeline/last_resort.h"
#include "launcher/pipeline/startup.h"

namespace {

// The program's own arguments (without its path), from the UTF-16 command
// line, as UTF-8.
std::vector<std::string> Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(ToUtf8(Text(words[i], words[i] + wcslen(words[i]))));
  LocalFree(words);
  return arguments;
}

}  // namespace

// A GUI program (no console): the C runtime's WinMain entry calls main.
int main() {
  return RunWithLastResort([] {
    NoteFolderRecordAtStart();
    static TWin32Backend win32;
    if (!win32.Init()) return;
    SetGuiBackend(&win32);
    RunLauncher(Arguments());
  });
}
