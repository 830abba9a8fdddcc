#include "tests/support/http_test_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "socket_api.h"

namespace {

// Bounds each poll and sleep, so a waiting loop sees the stopping flag within about 50 ms.
constexpr int POLL_INTERVAL_MS = 50;
// Checked before each read while no blank line has come, so the buffer can exceed it by one chunk:
// at 65536 bytes another 4096 may still be added.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Loops because send may take only part of the data. Each call is capped at 1 MiB, which keeps the
// size within an int. On false, part of the data may already have gone out; an empty input
// succeeds without a call.
bool SendAll(TSocket fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto sent = send(fd, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), SEND_FLAGS);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool SendAll(TSocket fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }

TTestResponse NotFound() {
  TTestResponse response;
  response.status = 404;
  response.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
  response.headers.push_back({"Content-Type", "text/html"});
  return response;
}

// A byte of a generated body: a repeating pattern, so sizes can be checked.
char GeneratedByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

// The first byte of the head's "Range: bytes=<first>-"; -1 when it asks for none.
std::int64_t RangeStart(const std::string& head) {
  // Header names are case-insensitive, so the search runs on a lower-case copy. The leading line
  // break in the field makes it match only at the start of a line, not inside a longer header
  // name.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string field = "\r\nrange: bytes=";
  const std::size_t at = lower.find(field);
  if (at == std::string::npos) return -1;
  const std::size_t digits = at + field.size();
  const std::size_t dash = lower.find('-', digits);
  // Only digits may stand before the dash. "bytes=100-199" gives 100, its end being ignored, while
  // the suffix form "bytes=-500" has no digits there and gives -1.
  if (dash == std::string::npos || dash == digits || lower.find_first_not_of("0123456789", digits) != dash) return -1;
  return std::stoll(lower.substr(digits, dash - digits));
}

}  // namespace

struct THttpTestServer::Impl {
  TSocket listenFd = NO_SOCKET;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  // Guards the routes, the handler, the request records, the connection count, the open sockets
  // and the thread list. The two atomics are used without it.
  mutable std::mutex mutex;
  std::map<std::string, TTestResponse> routes;
  std::function<TTestResponse(const std::string&)> handler;
  std::vector<std::string> targets;
  std::vector<std::string> heads;
  int connections = 0;
  // Payload bytes only, without heads or chunk framing; atomic because several connection threads
  // add to it while a test reads it.
  std::atomic<std::uint64_t> bodyBytes{0};
  // Sockets not yet closed by their threads. Removal and closing happen under one lock, so Stop
  // can't shut down a descriptor number that has since been reused.
  std::set<TSocket> openFds;
  // Finished threads stay here too, until Stop joins them.
  std::vector<std::thread> connectionThreads;

  void AcceptLoop() {
    while (!stopping) {
      pollfd pfd{listenFd, POLLIN, 0};
      if (PollSockets(&pfd, 1, POLL_INTERVAL_MS) <= 0) continue;
      const TSocket fd = accept(listenFd, nullptr, nullptr);
      if (fd == NO_SOCKET) continue;
      std::lock_guard lock(mutex);
      ++connections;
      // Registered before the thread starts, because Serve closes the socket only if it finds it
      // in this set.
      openFds.insert(fd);
      connectionThreads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Records the request before the lookup, so unmatched targets are logged too and both lists keep
  // the same order. A route must equal the whole target, query included, and wins over the
  // handler. The result is a copy, so a slow send doesn't hold the mutex.
  TTestResponse ResponseFor(const std::string& target, const std::string& head) {
    std::lock_guard lock(mutex);
    targets.push_back(target);
    heads.push_back(head);
    if (auto it = routes.find(target); it != routes.end()) return it->second;
    // The handler runs with the mutex held, so it must not call server methods that take it, such
    // as Route or Targets.
    if (handler) return handler(target);
    return NotFound();
  }

  // Serves requests on one connection until the peer closes it or a fault ends it.
  void Serve(TSocket fd) {
    std::string buffer;
    char chunk[4096];
    while (!stopping) {
      const auto headerEnd = buffer.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        if (buffer.size() > MAX_HEADER_BYTES) break;
        // Polled, not blocked in recv: a client that keeps its connection
        // open must not hold up Stop, and under Wine shutdown does not wake
        // a recv blocked in another thread.
        pollfd pfd{fd, POLLIN, 0};
        const int ready = PollSockets(&pfd, 1, POLL_INTERVAL_MS);
        if (ready < 0) break;
        if (ready == 0) continue;
        const auto got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      const std::string head = buffer.substr(0, headerEnd);
      // Removes the head and its four-byte blank line; what remains is the start of a further
      // request sent on the same connection.
      buffer.erase(0, headerEnd + 4);
      const auto firstBlank = head.find(' ');
      const auto secondBlank = head.find(' ', firstBlank + 1);
      if (firstBlank == std::string::npos || secondBlank == std::string::npos) break;
      // The target lies between the first two blanks: in "GET /a?b=1 HTTP/1.1" they are at 3 and
      // 10, which gives the six characters "/a?b=1".
      const std::string target = head.substr(firstBlank + 1, secondBlank - firstBlank - 1);
      if (!Answer(fd, ResponseFor(target, head), RangeStart(head))) break;
    }
    std::lock_guard lock(mutex);
    if (openFds.erase(fd)) CloseSocket(fd);
  }

  // Sends nothing more and keeps the connection until the peer closes it or
  // the server stops.
  void FallSilent(TSocket fd) {
    char discard[4096];
    while (!stopping) {
      pollfd pfd{fd, POLLIN, 0};
      // Input is read and dropped, since the peer's close only shows as a recv that returns zero
      // or less.
      if (PollSockets(&pfd, 1, POLL_INTERVAL_MS) > 0 && recv(fd, discard, sizeof discard, 0) <= 0) return;
    }
  }

  // Waits until the moment, or less when the server stops; whether it still
  // runs. A drip keeps to a schedule fixed at its start: a pause counted from
  // the last piece would fall behind by every oversleep on a busy machine.
  bool PauseUntil(std::chrono::steady_clock::time_point moment) {
    while (!stopping && std::chrono::steady_clock::now() < moment)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(POLL_INTERVAL_MS), moment - std::chrono::steady_clock::now()));
    return !stopping;
  }

  // Returns whether the connection stays open for another request.
  bool Answer(TSocket fd, const TTestResponse& response, std::int64_t rangeStart) {
    if (response.fault == TTestResponse::Fault::CloseNoAnswer) return false;
    if (response.fault == TTestResponse::Fault::Silence) {
      FallSilent(fd);
      return false;
    }
    // A nonzero generatedSize takes precedence over the body text.
    const std::uint64_t whole = response.generatedSize ? response.generatedSize : response.body.size();
    // With 100 bytes and a start of 40, the answer is 206 with 60 bytes and "bytes 40-99/100". A
    // start of 100 or more falls back to the plain 200 with the whole body.
    const bool ranged = response.ranges && response.status == 200 && rangeStart >= 0 &&
                        static_cast<std::uint64_t>(rangeStart) < whole;
    const std::uint64_t first = ranged ? static_cast<std::uint64_t>(rangeStart) : 0;
    const std::uint64_t size = whole - first;
    const int status = ranged ? 206 : response.status;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (ranged)
      head += response.rangeHeaderName + ": bytes " + std::to_string(first) + "-" + std::to_string(whole - 1) + "/" +
              std::to_string(whole) + "\r\n";
    // The length is that of the full answer even when the body will be cut, so the client can tell
    // that bytes are absent.
    head += response.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(size) + "\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) return false;

    const bool cut = response.fault == TTestResponse::Fault::CutBody || response.fault == TTestResponse::Fault::Stall;
    // With a size of 1000 and a cutAfter of 300, 300 bytes follow a head that promises 1000.
    const std::uint64_t toSend = cut ? std::min<std::uint64_t>(response.cutAfter, size) : size;
    const bool drip = response.fault == TTestResponse::Fault::Drip;
    // A drip sends one second's worth per piece, so bytesPerSecond must be above zero or the
    // offset would never advance.
    const std::uint64_t pieceSize = drip ? response.bytesPerSecond : 64 * 1024;
    std::string piece;
    const auto dripStart = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0, pieces = 0; offset < toSend; ++pieces) {
      // The first piece goes at once and piece n at n seconds after the start: 250 bytes at 100
      // per second leave as 100, 100 and 50 at 0, 1 and 2 seconds.
      if (drip && pieces > 0 && !PauseUntil(dripStart + std::chrono::seconds(pieces))) return false;
      const std::uint64_t length = std::min<std::uint64_t>(pieceSize, toSend - offset);
      if (response.generatedSize) {
        piece.resize(length);
        // Uses the position in the whole body, so a ranged answer continues the pattern: a start
        // of 30 begins with 'e', as 30 % 26 is 4.
        for (std::uint64_t i = 0; i < length; ++i) piece[i] = GeneratedByte(first + offset + i);
      } else {
        piece = response.body.substr(first + offset, length);
      }
      if (response.chunked) {
        char sizeLine[32];
        // Chunk sizes are hexadecimal: a full piece of 65536 bytes is announced as "10000".
        std::snprintf(sizeLine, sizeof sizeLine, "%llx\r\n", static_cast<unsigned long long>(length));
        piece = sizeLine + piece + "\r\n";
      }
      if (!SendAll(fd, piece)) return false;
      bodyBytes += length;
      offset += length;
    }
    if (response.fault == TTestResponse::Fault::Stall) FallSilent(fd);
    // Leaves before the closing zero-size chunk, so a cut chunked body stays recognizably
    // incomplete.
    if (cut) return false;
    if (response.chunked && !SendAll(fd, "0\r\n\r\n")) return false;
    return response.fault != TTestResponse::Fault::CloseAfter;
  }
};

// The socket is already listening when the constructor returns, so a client can connect at once
// and wait in the backlog until the accept thread reaches it.
THttpTestServer::THttpTestServer() : _impl(std::make_unique<Impl>()) {
  StartSockets();
  _impl->listenFd = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
  if (_impl->listenFd == NO_SOCKET) throw std::runtime_error("test server: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads back which one it took.
  address.sin_port = 0;
  if (bind(_impl->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(_impl->listenFd, 64) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  getsockname(_impl->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  _impl->port = ntohs(address.sin_port);
  _impl->acceptThread = std::thread([impl = _impl.get()] { impl->AcceptLoop(); });
}

THttpTestServer::~THttpTestServer() { Stop(); }

int THttpTestServer::Port() const { return _impl->port; }

std::string THttpTestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_impl->port); }

// Replaces an earlier response for the same target. A request already being answered keeps its own
// copy.
void THttpTestServer::Route(const std::string& target, TTestResponse response) {
  std::lock_guard lock(_impl->mutex);
  _impl->routes[target] = std::move(response);
}

void THttpTestServer::SetHandler(std::function<TTestResponse(const std::string&)> handler) {
  std::lock_guard lock(_impl->mutex);
  _impl->handler = std::move(handler);
}

std::vector<std::string> THttpTestServer::Targets() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->targets;
}

std::vector<std::string> THttpTestServer::Heads() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->heads;
}

int THttpTestServer::ConnectionCount() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->connections;
}

std::uint64_t THttpTestServer::BodyBytesSent() const { return _impl->bodyBytes; }

// Only the first call does the work; later ones, such as the destructor's, return at once. The
// accept thread is joined first, so no socket or thread can be added after the list is taken.
void THttpTestServer::Stop() {
  if (_impl->stopping.exchange(true)) return;
  if (_impl->acceptThread.joinable()) _impl->acceptThread.join();
  CloseSocket(_impl->listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_impl->mutex);
    // Wakes connection threads blocked in recv.
    for (const TSocket fd : _impl->openFds) shutdown(fd, SHUTDOWN_BOTH);
    // Taken out so the joins run without the mutex: each Serve locks it on its way out, and
    // joining while holding it would deadlock.
    threads.swap(_impl->connectionThreads);
  }
  for (auto& thread : threads) thread.join();
}

// Binds to a system-chosen port, notes the number and closes the socket without ever listening.
// The port isn't reserved afterwards.
int UnusedPort() {
  StartSockets();
  const TSocket fd = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  CloseSocket(fd);
  return ntohs(address.sin_port);
}

// Nothing accepts from this listener, so the filler connection keeps its place in the queue for as
// long as the object lives.
TUnansweredPort::TUnansweredPort() {
  StartSockets();
  _listenFd = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (_listenFd == NO_SOCKET || bind(_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(_listenFd, 0) != 0 || getsockname(_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  _port = ntohs(address.sin_port);
  // A backlog of 0 still queues one connection; this one fills it.
  _fillerFd = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
  // Succeeds without an accept, because the system completes the handshake for a queued connection
  // itself.
  if (_fillerFd == NO_SOCKET || connect(_fillerFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("test server: cannot fill the backlog");
}

TUnansweredPort::~TUnansweredPort() {
  CloseSocket(_fillerFd);
  CloseSocket(_listenFd);
}

TTestResponse Answer(const std::string& body, int status) {
  TTestResponse response;
  response.status = status;
  response.body = body;
  return response;
}

// With a body of its own, which a client that follows must not pass on.
TTestResponse Redirect(int status, const std::string& location) {
  TTestResponse response = Answer("moved elsewhere", status);
  response.headers.push_back({"Location", location});
  return response;
}

// The body is generated, so large sizes need no stored text. The rate must be above zero.
TTestResponse Dripping(std::uint64_t size, std::size_t bytesPerSecond) {
  TTestResponse response;
  response.generatedSize = size;
  response.fault = TTestResponse::Fault::Drip;
  response.bytesPerSecond = bytesPerSecond;
  return response;
}

// The cutAfter value matters only for CutBody and Stall. A drip also needs a rate, which Dripping
// sets.
TTestResponse FaultyAnswer(TTestResponse::Fault fault, const std::string& body, std::size_t cutAfter) {
  TTestResponse response = Answer(body);
  response.fault = fault;
  response.cutAfter = cutAfter;
  return response;
}
