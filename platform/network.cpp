#include "platform/network.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/host_name.h"
#include "socket_api.h"

namespace {

// An address literal is not a name: reverse look-ups answer with the numeric
// text when no name is known. A scope suffix ("fe80::1%eth0") is ignored.
bool IsAddressLiteral(const Text& name) {
  const std::string text = ToUtf8(name);
  const std::string address = text.substr(0, text.find('%'));
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// What a look-up found, handed over between its thread and the caller,
// which may have stopped waiting long before.
template <typename TAnswer>
struct TLookUp {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<TAnswer> answer;
};

// The resolver's answer, or none within the limit. The resolver cannot be
// interrupted, so the look-up runs on a thread of its own that is left to
// finish (or to end with the process) once the time is up.
template <typename TAnswer, typename TQuery>
std::optional<TAnswer> LookUpWithin(std::chrono::milliseconds limit, TQuery query) {
  const auto lookUp = std::make_shared<TLookUp<TAnswer>>();
  try {
    std::thread([lookUp, query = std::move(query)] {
      TAnswer answer = query();
      const std::lock_guard<std::mutex> hold(lookUp->mutex);
      lookUp->answer = std::move(answer);
      lookUp->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: no time to lose either
  }
  std::unique_lock<std::mutex> hold(lookUp->mutex);
  lookUp->done.wait_for(hold, limit, [&] { return lookUp->answer.has_value(); });
  return lookUp->answer;
}

std::optional<in_addr> ResolveName(const std::string& server) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

// The collector's address, or none when the port is outside 0 to 65535
// (never wrapped round to some other port) or the name gives no address.
std::optional<sockaddr_in> CollectorAddress(const Text& server, int port) {
  if (port < 0 || port > 65535 || !StartSockets()) return std::nullopt;
  sockaddr_in collector{};
  collector.sin_family = AF_INET;
  collector.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string name = ToUtf8(server);
  if (inet_pton(AF_INET, name.c_str(), &collector.sin_addr) == 1) return collector;
  const auto found = LookUpWithin<std::optional<in_addr>>(SERVER_LOOK_UP_LIMIT, [name] { return ResolveName(name); });
  if (!found || !*found) return std::nullopt;
  collector.sin_addr = **found;
  return collector;
}

}  // namespace

Text LookUpHostName(std::chrono::milliseconds limit) {
  if (!StartSockets()) return Text();
  const Text name = LookUpWithin<Text>(limit, [] { return ReverseLookUpUnspecifiedAddress(); }).value_or(Text());
  return name.empty() || IsAddressLiteral(name) ? SystemHostName() : name;
}

TNetSocket OpenUdpSocket(const Text& server, int port) {
  const std::optional<sockaddr_in> collector = CollectorAddress(server, port);
  if (!collector) return NO_NET_SOCKET;
  const TSocket handle = socket(AF_INET, SOCK_DGRAM | SOCKET_TYPE_FLAGS, 0);
  if (handle == NO_SOCKET) return NO_NET_SOCKET;
  if (connect(handle, reinterpret_cast<const sockaddr*>(&*collector), sizeof *collector) != 0) {
    CloseSocket(handle);
    return NO_NET_SOCKET;
  }
  return static_cast<TNetSocket>(handle);
}

void SendDatagram(TNetSocket socket, const std::string& bytes) {
  send(static_cast<TSocket>(socket), bytes.data(), static_cast<int>(bytes.size()), SEND_FLAGS);
}

TNetSocket OpenTcpConnection(const Text& server, int port) {
  const std::optional<sockaddr_in> collector = CollectorAddress(server, port);
  if (!collector) return NO_NET_SOCKET;
  const TSocket handle = socket(AF_INET, SOCK_STREAM | SOCKET_TYPE_FLAGS, 0);
  if (handle == NO_SOCKET) return NO_NET_SOCKET;
  const bool started = MakeNonBlocking(handle) &&
                       (connect(handle, reinterpret_cast<const sockaddr*>(&*collector), sizeof *collector) == 0 ||
                        ConnectIsUnderWay());
  if (!started) {
    CloseSocket(handle);
    return NO_NET_SOCKET;
  }
  return static_cast<TNetSocket>(handle);
}

TConnectionState GetConnectionState(TNetSocket socket) {
  pollfd state{static_cast<TSocket>(socket), POLLOUT, 0};
  if (PollSockets(&state, 1, 0) < 0) return TConnectionState::FAILED;
  if (state.revents & (POLLERR | POLLHUP | POLLNVAL)) return TConnectionState::FAILED;
  if (!(state.revents & POLLOUT)) return TConnectionState::CONNECTING;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(static_cast<TSocket>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
      error != 0)
    return TConnectionState::FAILED;
  return TConnectionState::READY;
}

long long SendWithoutWaiting(TNetSocket socket, std::string_view bytes) {
  const auto sent = send(static_cast<TSocket>(socket), bytes.data(), static_cast<int>(bytes.size()), SEND_FLAGS);
  if (sent >= 0) return sent;
  return SendWouldBlock() ? 0 : -1;
}

void CloseNetSocket(TNetSocket socket) { CloseSocket(static_cast<TSocket>(socket)); }
