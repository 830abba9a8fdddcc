// Peak memory while the library pass downloads one large library.
//
// A generated body (1 GiB unless a size in bytes is given) is served from a
// local test server on 127.0.0.1 and fetched by UpdateLibraries into lib/ of
// a temporary folder. The peak resident size (VmHWM) is read before the pass,
// when the program is set up and idle, and after it; a streamed download
// keeps the two within a few MiB of each other.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gui/scripted_backend.h"
#include "launcher/globals.h"
#include "launcher/install/libraries.h"
#include "launcher/transfer/requests.h"
#include "launcher/xml/xml.h"
#include "logging/logger.h"
#include "platform/filesystem.h"
#include "platform/program_exit.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr std::uint64_t DEFAULT_SIZE = std::uint64_t{1} << 30;

// A "VmHWM:" or "VmRSS:" value of /proc/self/status, in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Report(const char* when) {
  std::printf("%-7s VmHWM %8ld KiB  VmRSS %8ld KiB  ru_maxrss %8ld KiB\n", when, StatusKiB("VmHWM:"),
              StatusKiB("VmRSS:"), MaxRssKiB());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : DEFAULT_SIZE;

  TTempFolder folder;
  TCurrentDirGuard currentDir(folder.Path());
  TScriptedBackend gui;
  SetGuiBackend(&gui);
  // The pass ends the program on a size mismatch; make that a failed run.
  SetEndProgramHookForTests([] {
    std::fprintf(stderr, "download_memory_bench: the library pass ended the program\n");
    _exit(1);
  });
  InitRequests();
  logger = &TLogger::GetInstance();

  THttpTestServer server;
  TTestResponse body;
  body.generatedSize = size;
  server.Route("/update/getfile?name=/lib/big.jar", body);
  serverHost = u"127.0.0.1";
  serverPort = ToText(server.Port());
  splashWindow = gui.CreateWindow(u"", 0, 0, 595, 346, 0);
  progressBar = gui.CreateProgressBar(0, 340, 595, 6, splashWindow, 0);
  versionDoc = ParseXmlText("<version><libs><lib size=\"" + std::to_string(size) + "\">big.jar</lib></libs></version>");

  std::printf("download_memory_bench: %llu bytes from %s\n", static_cast<unsigned long long>(size),
              server.BaseUrl().c_str());
  Report("idle");
  const long idlePeak = StatusKiB("VmHWM:");
  const auto start = std::chrono::steady_clock::now();
  UpdateLibraries();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report("after");
  const long growth = StatusKiB("VmHWM:") - idlePeak;

  const std::int64_t written = GetFileSize(u"lib/big.jar");
  std::printf("written %lld bytes in %.2f s (%.0f MiB/s); peak grew by %ld KiB (%.2f MiB)\n",
              static_cast<long long>(written), seconds, static_cast<double>(written) / seconds / (1 << 20), growth,
              static_cast<double>(growth) / 1024.0);
  xmlFreeDoc(versionDoc);
  versionDoc = nullptr;
  server.Stop();
  return written == static_cast<std::int64_t>(size) ? 0 : 1;
}
