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

// What the resolver's look-up found, handed over between its thread and the
// caller, which may have stopped waiting long before.
struct TLookUp {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Text> name;
};

// The resolver's answer, or "" when it has none within the limit. The
// resolver cannot be interrupted, so the look-up runs on a thread of its own
// that is left to finish (or to end with the process) once the time is up.
Text ReverseLookUpWithin(std::chrono::milliseconds limit) {
  const auto lookUp = std::make_shared<TLookUp>();
  try {
    std::thread([lookUp] {
      Text name = ReverseLookUpUnspecifiedAddress();
      const std::lock_guard<std::mutex> hold(lookUp->mutex);
      lookUp->name = std::move(name);
      lookUp->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Text();  // no thread to be had: no time to lose either
  }
  std::unique_lock<std::mutex> hold(lookUp->mutex);
  lookUp->done.wait_for(hold, limit, [&] { return lookUp->name.has_value(); });
  return lookUp->name.value_or(Text());
}

bool ResolveServer(const std::string& server, in_addr& address) {
  if (inet_pton(AF_INET, server.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

Text LookUpHostName(std::chrono::milliseconds limit) {
  if (!StartSockets()) return Text();
  const Text name = ReverseLookUpWithin(limit);
  return name.empty() || IsAddressLiteral(name) ? SystemHostName() : name;
}

TUdpSocket OpenUdpSocket(const Text& server, int port) {
  // A port outside the 16-bit range names no collector; it is not wrapped
  // round to some other port.
  if (port < 0 || port > 65535 || !StartSockets()) return NO_UDP_SOCKET;
  sockaddr_in collector{};
  collector.sin_family = AF_INET;
  collector.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!ResolveServer(ToUtf8(server), collector.sin_addr)) return NO_UDP_SOCKET;
  const TSocket handle = socket(AF_INET, SOCK_DGRAM | SOCKET_TYPE_FLAGS, 0);
  if (handle == NO_SOCKET) return NO_UDP_SOCKET;
  if (connect(handle, reinterpret_cast<const sockaddr*>(&collector), sizeof collector) != 0) {
    CloseSocket(handle);
    return NO_UDP_SOCKET;
  }
  return static_cast<TUdpSocket>(handle);
}

void SendDatagram(TUdpSocket socket, const std::string& bytes) {
  send(static_cast<TSocket>(socket), bytes.data(), static_cast<int>(bytes.size()), SEND_FLAGS);
}

void CloseUdpSocket(TUdpSocket socket) { CloseSocket(static_cast<TSocket>(socket)); }
