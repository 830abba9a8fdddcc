/*
 * Redirects the stdout descriptor to a temporary file while a callback runs, then restores it and
 * reads the file back.
 */
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>

#include "tests/support/temp_folder.h"

namespace {
#ifdef _WIN32
constexpr int TEXT_MODE = _O_TEXT;
#else
constexpr int TEXT_MODE = 0;
#endif
}  // namespace

std::string CaptureStdoutBytes(const std::function<void()>& write) {
  const TTempFolder folder;
  const auto path = folder.Path() / "stdout.bin";
  // Sends earlier buffered output to the real stdout, or it would land in the capture.
  std::fflush(stdout);
  const int saved = dup(fileno(stdout));
  const int file = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | TEXT_MODE, 0600);
  if (saved < 0 || file < 0) return "(stdout not captured)";
  dup2(file, fileno(stdout));
  close(file);
  write();
  // Flushed before switching back, or buffered bytes would miss the file.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  return folder.ReadFile("stdout.bin");
}
