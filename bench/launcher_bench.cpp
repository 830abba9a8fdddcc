// The launcher's own code in benchmark form, with the scripted GUI backend and
// the real bootstrap.log writer, for scripts/bench. Every mode works in the
// current folder, as the launcher does in its own.
//
//   launcher_bench libraries DOCUMENT PORT
//       One library pass (UpdateLibraries) against the update server on
//       127.0.0.1:PORT, with the version document read from the file DOCUMENT.
//       scripts/bench times the whole process and reads its peak memory.
//   launcher_bench extract ARCHIVE
//       Unpacks the runtime archive into jre/ as the launcher does (timed as a
//       process, peak memory read by scripts/bench).
//   launcher_bench currency COUNT REPETITIONS
//       COUNT listed jars, all current: the library pass against a stat loop
//       plus a folder listing, against the same with one write of a log
//       line per jar (the floor), and the pass over a document that lists
//       each jar's sha256 (with the record of verified files), interleaved.
//       Prints "currency COUNT launcher_ms reference_ms floor_ms digests_ms"
//       per repetition.
//   launcher_bench hash FILE
//       Prints the file's SHA-256 as the launcher computes it when it reads
//       a file (timed as a process by scripts/bench, beside sha256sum).
//   launcher_bench parse COUNT REPETITIONS
//       A version document of COUNT libraries: the launcher's way from the
//       received bytes to the parsed document against libxml2 alone parsing
//       the same bytes, interleaved. Prints "parse COUNT launcher_ms
//       reference_ms" per repetition.
//   launcher_bench extract-scaling ARCHIVE
//       Prints "extract-scaling ENTRIES microseconds" for one extraction timed
//       in-process (the time per entry must not grow with the count).
//   launcher_bench warm PORT
//       A warm start's three requests, as the launcher makes them: the probe
//       (ProbeServer), then GetVersionDocument (the version text and the
//       document) on a worker thread, against the update server on
//       127.0.0.1:PORT. Prints "warm milliseconds", timed in-process from
//       the probe's start to the parsed document; a fresh process starts
//       with no kept-alive connection, as the launcher does.
//
// The machine-readable lines go to standard output; the exit status is 0
// only when the launcher's work succeeded.
//
// ONDARO_BENCH_WITHOUT (read by this program only, never by the launcher)
// measures what a safeguard or a speed-up brings, as an A/B of the same code
// (several may be named, separated by blanks):
//   "limits"    drops the transfer time-outs and the redirect limit from
//               every transfer handle (libraries);
//   "staging"   unpacks straight into jre/ instead of through the staging
//               folder (extract, extract-scaling);
//   "parallel"  caps the library pass's multi handle at one connection
//               (libraries): libcurl queues the transfers added beyond it
//               and runs them one after the other on that connection, as
//               the pass of a single handle did;
//   "sharing"   drops the shared connection cache from every transfer
//               handle (warm): each request opens a connection of its own.

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/scripted_backend.h"
#include "gui/toolkit.h"
#include "launcher/globals.h"
#include "launcher/install/java_runtime.h"
#include "launcher/install/libraries.h"
#include "launcher/transfer/requests.h"
#include "launcher/install/runtime_extraction.h"
#include "launcher/pipeline/startup.h"
#include "launcher/pipeline/version_document.h"
#include "platform/filesystem.h"
#include "platform/program_exit.h"
#include "platform/sha256.h"
#include "platform/zip_reader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool Without(const char* safeguard) {
  const char* list = std::getenv("ONDARO_BENCH_WITHOUT");
  return list && std::string(list).find(safeguard) != std::string::npos;
}

bool IsTransferLimit(CURLoption option) {
  return option == CURLOPT_CONNECTTIMEOUT || option == CURLOPT_LOW_SPEED_LIMIT || option == CURLOPT_LOW_SPEED_TIME ||
         option == CURLOPT_TIMEOUT || option == CURLOPT_MAXREDIRS;
}

bool IsConnectionCap(CURLMoption option) {
  return option == CURLMOPT_MAX_TOTAL_CONNECTIONS || option == CURLMOPT_MAX_HOST_CONNECTIONS;
}

}  // namespace

// Stands in for libcurl's own for every caller in this program (the
// launcher's code included) and hands each option on, unless it is a
// transfer limit that the "limits" switch drops or the connection cache
// that the "sharing" switch drops.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using TSetOption = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<TSetOption>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  static const bool withoutLimits = Without("limits");
  static const bool withoutSharing = Without("sharing");
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode result = CURLE_OK;
  if ((withoutLimits && IsTransferLimit(option)) || (withoutSharing && option == CURLOPT_SHARE)) {
    result = CURLE_OK;
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = real(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// The same for the multi interface: the "parallel" switch caps the
// connections at one, whatever the launcher asks for.
extern "C" CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  using TSetOption = CURLMcode (*)(CURLM*, CURLMoption, ...);
  static const auto real = reinterpret_cast<TSetOption>(dlsym(RTLD_NEXT, "curl_multi_setopt"));
  static const bool withoutParallel = Without("parallel");
  std::va_list arguments;
  va_start(arguments, option);
  CURLMcode result = CURLM_OK;
  if (withoutParallel && IsConnectionCap(option)) {
    result = real(multi, option, 1L);
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(multi, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T) {
    result = real(multi, option, va_arg(arguments, curl_off_t));
  } else {
    result = real(multi, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

namespace {

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The globals that start-up sets before the worker runs, and bootstrap.log
// at the info level, as a user's launcher writes it.
void SetUpLauncher(TScriptedBackend& gui, const std::string& port) {
  SetGuiBackend(&gui);
  SetEndProgramHookForTests([] {
    std::fprintf(stderr, "launcher_bench: the launcher ended the program (see bootstrap.log)\n");
    _exit(1);
  });
  InitRequests();
  config.logger = u"info";
  SetUpLogger();
  serverHost = u"127.0.0.1";
  serverPort = FromBytes(port);
  splashWindow = gui.CreateWindow(u"", 0, 0, 595, 366, 0);
  progressBar = gui.CreateProgressBar(0, 360, 595, 6, splashWindow, 0);
}

std::string LibraryName(int i) { return "library-" + std::to_string(i) + ".jar"; }

// With a digest, every entry carries it as its sha256.
std::string DocumentOf(int count, int size, const std::string& sha256 = "") {
  const std::string digest = sha256.empty() ? "" : "\" sha256=\"" + sha256;
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version>\n  <date>2024-03-05</date>\n  <libs>\n";
  for (int i = 0; i < count; ++i)
    document += "    <lib size=\"" + std::to_string(size) + digest + "\">" + LibraryName(i) + "</lib>\n";
  document += "  </libs>\n  <jres>\n    <jre platform=\"win64\">runtime-1.zip</jre>\n  </jres>\n</version>\n";
  return document;
}

int Libraries(const std::string& documentPath, const std::string& port) {
  TScriptedBackend gui;
  SetUpLauncher(gui, port);
  versionDoc = ParseVersionBytes(ReadFile(documentPath));
  if (!versionDoc) return 1;
  UpdateLibraries();
  return 0;
}

// The probe runs on the main thread, the other two on a worker thread started
// after it, as in the launcher, so the kept-alive connection passes from one
// thread to the other through the shared cache. No release key is known, so
// no signature is asked for.
int WarmStart(const std::string& port) {
  TScriptedBackend gui;
  SetUpLauncher(gui, port);
  config.host = serverHost;
  config.port = serverPort;
  const auto start = Clock::now();
  const Text probe = ProbeServer();
  if (probe != u"No error") {
    std::fprintf(stderr, "launcher_bench: the probe gave %s\n", ToUtf8(probe).c_str());
    return 1;
  }
  std::thread worker([] { versionDoc = GetVersionDocument(); });
  worker.join();
  const auto end = Clock::now();
  if (!versionDoc) return 1;
  std::printf("warm %.3f\n", Milliseconds(end - start));
  return 0;
}

// What a program that only wants to know which files are current does: one
// stat per listed name, then one listing of the folder.
std::size_t StatAndList(const std::vector<std::string>& names, long long size) {
  std::size_t current = 0;
  struct stat info {};
  for (const auto& name : names) {
    if (stat(("lib/" + name).c_str(), &info) == 0 && info.st_size == size) ++current;
  }
  if (DIR* folder = opendir("lib")) {
    while (readdir(folder)) ++current;
    closedir(folder);
  }
  return current;
}

// The least that the launcher's currency check may cost: the stat loop and
// listing, plus one write to the system per name of a line as long as the
// launcher's "already exists" log line, since every line it logs must be in
// its file at once.
std::size_t StatWriteAndList(const std::vector<std::string>& names, long long size, int log) {
  std::size_t current = 0;
  struct stat info {};
  for (const auto& name : names) {
    if (stat(("lib/" + name).c_str(), &info) == 0 && info.st_size == size) ++current;
    const std::string line =
        "2024-03-05T14:07:09+01:00 host Info: Library " + name + " already exists. Skipping downloading file.\r\n";
    if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
  }
  if (DIR* folder = opendir("lib")) {
    while (readdir(folder)) ++current;
    closedir(folder);
  }
  return current;
}

// Times each of the runs, the first one to start moving on by one from one
// repetition to the next, and prints "label count ms..." per repetition, the
// times in the order of runs.
bool Interleave(const char* label, int count, int repetitions, const std::vector<std::function<bool()>>& runs) {
  for (int r = 0; r < repetitions; ++r) {
    std::vector<Clock::duration> times(runs.size());
    for (std::size_t turn = 0; turn < runs.size(); ++turn) {
      const std::size_t run = (turn + r) % runs.size();
      const auto start = Clock::now();
      if (!runs[run]()) return false;
      times[run] = Clock::now() - start;
    }
    std::printf("%s %d", label, count);
    for (const auto time : times) std::printf(" %.3f", Milliseconds(time));
    std::printf("\n");
    std::fflush(stdout);
  }
  return true;
}

int Currency(int count, int repetitions) {
  constexpr int SIZE = 16;
  const std::string content(SIZE, 'j');
  fs::create_directory("lib");
  std::vector<std::string> names;
  // Written an hour ago, as jars are on a warm start: the record takes them.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < count; ++i) {
    names.push_back(LibraryName(i));
    std::ofstream("lib/" + names.back(), std::ios::binary) << content;
    fs::last_write_time("lib/" + names.back(), written);
  }
  TSha256 hasher;
  hasher.Update(content.data(), content.size());
  const std::string sha256 = Sha256Hex(hasher.Finish());
  TScriptedBackend gui;
  SetUpLauncher(gui, "9");  // nothing is fetched: no server is needed
  const xmlDocPtr plain = ParseVersionBytes(DocumentOf(count, SIZE));
  const xmlDocPtr digests = ParseVersionBytes(DocumentOf(count, SIZE, sha256));
  if (!plain || !digests) return 1;
  const int floorLog = open("floor.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (floorLog < 0) return 1;
  const bool ok = Interleave("currency", count, repetitions,
                             {[&] {
                                versionDoc = plain;
                                UpdateLibraries();
                                return true;
                              },
                              [&] { return StatAndList(names, SIZE) >= names.size(); },
                              [&] { return StatWriteAndList(names, SIZE, floorLog) >= names.size(); },
                              [&] {
                                versionDoc = digests;
                                UpdateLibraries();
                                return true;
                              }});
  close(floorLog);
  return ok ? 0 : 1;
}

// The reference parses with the launcher's own libxml2 options.
int Parse(int count, int repetitions) {
  constexpr int OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  const std::string bytes = DocumentOf(count, 1048576);
  const auto parsed = [](xmlDocPtr document) {
    xmlFreeDoc(document);
    return document != nullptr;
  };
  const bool ok = Interleave(
      "parse", count, repetitions,
      {[&] { return parsed(ParseVersionBytes(bytes)); },
       [&] { return parsed(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, OPTIONS)); }});
  return ok ? 0 : 1;
}

// The extraction as it was without the staging folder: each entry straight
// into jre/, the progress bar moving as the launcher moves it.
std::optional<Text> ExtractWithoutStaging(const Text& archive) {
  TZipReader zip;
  if (!zip.Open(archive)) return std::nullopt;
  std::optional<Text> failed;
  const int count = zip.EntryCount();
  const float step = count > 0 ? 1.0f / static_cast<float>(count) : 0.0f;
  for (int i = 0; i < count; ++i) {
    const Text entry = zip.EntryName(i);
    if (zip.ExtractToFile(entry, u"jre/" + entry, true, "") == TZipExtraction::FAILED && !failed) failed = entry;
    Gui().SetProgressValue(progressBar, static_cast<float>(i) * step);
  }
  return failed;
}

int Extract(const std::string& archive, bool report) {
  TScriptedBackend gui;
  SetUpLauncher(gui, "9");
  int entries = 0;
  {
    TZipReader zip;
    if (!zip.Open(FromUtf8(archive))) return 1;
    entries = zip.EntryCount();
  }
  const auto start = Clock::now();
  CreateOwnFolder(u"jre");
  if (Without("staging") ? ExtractWithoutStaging(FromUtf8(archive)) : ExtractRuntime(FromUtf8(archive), u"runtime"))
    return 1;
  const auto end = Clock::now();
  if (report) std::printf("extract-scaling %d %.1f\n", entries, Milliseconds(end - start) * 1000.0);
  return 0;
}

int Hash(const std::string& path) {
  const std::optional<TSha256Digest> digest = Sha256OfFile(FromUtf8(path));
  if (!digest) return 1;
  std::printf("%s\n", Sha256Hex(*digest).c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: launcher_bench libraries DOCUMENT PORT | extract ARCHIVE | extract-scaling ARCHIVE |\n"
               "                      currency COUNT REPETITIONS | parse COUNT REPETITIONS | hash FILE |\n"
               "                      warm PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "libraries") return Libraries(args[1], args[2]);
  if (args.size() == 2 && args[0] == "extract") return Extract(args[1], false);
  if (args.size() == 2 && args[0] == "extract-scaling") return Extract(args[1], true);
  if (args.size() == 3 && args[0] == "currency") return Currency(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  if (args.size() == 2 && args[0] == "hash") return Hash(args[1]);
  if (args.size() == 2 && args[0] == "warm") return WarmStart(args[1]);
  if (args.size() == 3 && args[0] == "parse") return Parse(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  return Usage();
}
