#include "platform/network.h"

#include "socket_api.h"

namespace {

// An address literal is not a name: reverse look-ups answer with the numeric
// text when no name is known. A scope suffix ("fe80::1%eth0") is ignored.
bool IsAddressLiteral(const std::string& text) {
  const std::string address = text.substr(0, text.find('%'));
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// The name the resolver gives for the unspecified address "0", or "".
std::string ReverseLookUpUnspecifiedAddress() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* addresses = nullptr;
  if (getaddrinfo("0", nullptr, &hints, &addresses) != 0 || addresses == nullptr) return "";
  char name[NI_MAXHOST] = "";
  const int result = getnameinfo(addresses->ai_addr, static_cast<socklen_t>(addresses->ai_addrlen), name,
                                 sizeof name, nullptr, 0, 0);
  freeaddrinfo(addresses);
  return result == 0 ? name : "";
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

Text LookUpHostName() {
  if (!StartSockets()) return Text();
  std::string name = ReverseLookUpUnspecifiedAddress();
  if (name.empty() || IsAddressLiteral(name)) {
    char own[256] = "";
    name = gethostname(own, sizeof own - 1) == 0 ? own : "";
  }
  return FromUtf8(name);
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
