#pragma once
// The network calls of the logging library: the local computer's name and
// a UDP socket or TCP connection to one collector.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

// The name the resolver gives for the unspecified address "0" (0.0.0.0),
// looked up in reverse; when that gives no name (or just a numeric address)
// within `limit` in all, the host name the system reports; "" when neither
// answers. A name server that does not answer costs the limit, not the
// resolver's own time-outs (seconds, at every start).
inline constexpr std::chrono::milliseconds HOST_NAME_LOOK_UP_LIMIT = std::chrono::seconds(1);
Text LookUpHostName(std::chrono::milliseconds limit = HOST_NAME_LOOK_UP_LIMIT);

// A handle of an open socket, or NO_NET_SOCKET.
using TNetSocket = std::intptr_t;
inline constexpr TNetSocket NO_NET_SOCKET = -1;

// The server is a numeric IPv4 address as it is, otherwise the first IPv4
// address the resolver gives for the name within this limit: a name server
// that does not answer costs the limit once, not the resolver's time-outs.
inline constexpr std::chrono::milliseconds SERVER_LOOK_UP_LIMIT = std::chrono::seconds(1);

// An IPv4 UDP socket addressed to the server and port; NO_NET_SOCKET when
// the port is outside 0 to 65535 or any step fails.
TNetSocket OpenUdpSocket(const Text& server, int port);
// One datagram; failures are silent, as UDP reports no delivery anyway.
void SendDatagram(TNetSocket socket, const std::string& bytes);

// A non-blocking IPv4 TCP socket whose connection to the server and port is
// under way (or made); NO_NET_SOCKET as for UDP, or when the connection is
// refused at once. Nothing here ever waits for the peer.
TNetSocket OpenTcpConnection(const Text& server, int port);
enum class TConnectionState { CONNECTING, READY, FAILED };
// Where the connection stands now, without waiting.
TConnectionState GetConnectionState(TNetSocket socket);
// Sends what the socket takes now: the number of bytes taken (0 when its
// buffer is full), -1 when the connection has failed.
long long SendWithoutWaiting(TNetSocket socket, std::string_view bytes);

void CloseNetSocket(TNetSocket socket);
