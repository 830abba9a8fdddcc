/*
 * Runs programs as child processes, writes zip archives and sends HTTP requests for the tests of
 * the tools. A child's standard output arrives through a pipe: FillBuffer moves it into a buffer,
 * from which ReadLine and ReadAll take their text. Wait collects the exit status once and keeps
 * it, and Stop and the destructor rely on that stored status to know whether the process id is
 * still theirs. RunTool combines these steps for programs that end by themselves.
 */
#include "tests/tools/tool_test_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <thread>

// Handed to posix_spawn so that the child gets the test's own environment.
extern char** environ;

namespace {
constexpr auto SPAWN_RUN_LIMIT = 30s;
constexpr auto STOP_LIMIT = 10s;
}  // namespace

TToolProcess::TToolProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 places on standard
  // output does not carry the flag and stays open.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The result is an error number, with errno not involved. The program is taken as a path,
  // without a search through PATH.
  const int failed = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the pipe would never report its end and ReadAll would
  // wait until its deadline.
  close(pipeEnds[1]);
  _output = pipeEnds[0];
  if (failed != 0) {
    // A constructor that throws gets no destructor call, so the read end is closed here.
    close(_output);
    throw std::runtime_error("cannot start " + program);
  }
}

TToolProcess::~TToolProcess() {
  if (!_status) Stop(SIGKILL, STOP_LIMIT);
  close(_output);
}

// Does at most one read of up to 4096 bytes. False means that time is up, the output has ended or
// a call failed; callers cannot tell which.
bool TToolProcess::FillBuffer(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{_output, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t got = read(_output, chunk, sizeof chunk);
  if (got <= 0) return false;
  _buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> TToolProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before the clock matters, so a line already received is returned even
    // with a timeout of zero. An unfinished last line stays buffered for ReadAll.
    const auto end = _buffer.find('\n');
    if (end != std::string::npos) {
      auto line = _buffer.substr(0, end);
      _buffer.erase(0, end + 1);
      return line;
    }
    if (!FillBuffer(deadline)) return std::nullopt;
  }
}

std::string TToolProcess::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FillBuffer(deadline)) {
  }
  return std::exchange(_buffer, {});
}

int TToolProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  // Once the status is known the child has been reaped and its id may belong to another process,
  // so no signal is sent.
  if (!_status) kill(_pid, signal);
  return Wait(timeout);
}

int TToolProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!_status) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      // Exit code 2 stays 2; an end by SIGKILL, signal 9, gives 137.
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
      _status = -1;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return *_status;
}

TToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments) {
  TToolProcess process(program, arguments);
  TToolRun run;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // would not end.
  run.output = process.ReadAll(SPAWN_RUN_LIMIT);
  run.status = process.Wait(STOP_LIMIT);
  return run;
}

void WriteZip(const std::filesystem::path& path, const std::vector<TZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) throw std::runtime_error("cannot create " + path.string());
  for (const auto& entry : entries) {
    zip_fileinfo info{};
    // The upper 16 bits of the external attributes hold the Unix mode. Readers look at it only if
    // the made-by field below names Unix, so mode 0 leaves that host number out.
    info.external_fa = static_cast<uLong>(entry.mode) << 16;
    const uLong madeBy = entry.mode != 0 ? (3u << 8) | 20u : 20u;  // 3: Unix
    if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                madeBy, 0, 0) != ZIP_OK ||
        zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot write " + entry.name + " to " + path.string());
    }
  }
  zipClose(zip, nullptr);
}

namespace {
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* body) {
  // Returning the full count tells curl to go on; any other number aborts the transfer.
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}
}  // namespace

// "Name: value" lines of the answer's head, the name in lower case.
std::size_t KeepHeader(char* data, std::size_t size, std::size_t count, void* headers) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  // The status line, such as "HTTP/1.1 200 OK", has no colon and is skipped. If a name repeats,
  // the last value stays.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto start = line.find_first_not_of(' ', colon + 1);
    const auto end = line.find_last_not_of("\r\n");
    (*static_cast<std::map<std::string, std::string>*>(headers))[name] =
        start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
  }
  return size * count;
}

THttpAnswer HttpRequest(int port, const std::string& target, const char* method,
                        const std::vector<std::string>& requestHeaders) {
  THttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  const auto url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (std::string_view(method) == "HEAD") {
    // Without this option curl would wait for a body that an answer to HEAD does not have.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_slist* headers = nullptr;
  for (const auto& line : requestHeaders) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &KeepHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // A failed transfer leaves the status at 0, though headers or part of the body may already be
  // stored.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return answer;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line break adds no empty entry, but blank lines inside count: "a\n\nb\n" gives "a", ""
  // and "b".
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}
