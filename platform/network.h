#pragma once
// The network calls of the logging library: the local computer's name and
// a UDP socket connected to one collector.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/text.h"

// The name the resolver gives for the unspecified address "0" (0.0.0.0),
// looked up in reverse; when that gives no name (or just a numeric address)
// within `limit` in all, the host name the system reports; "" when neither
// answers. A name server that does not answer costs the limit, not the
// resolver's own time-outs (seconds, at every start).
inline constexpr std::chrono::milliseconds HOST_NAME_LOOK_UP_LIMIT = std::chrono::seconds(1);
Text LookUpHostName(std::chrono::milliseconds limit = HOST_NAME_LOOK_UP_LIMIT);

// A handle of an open UDP socket, or NO_UDP_SOCKET.
using TUdpSocket = std::intptr_t;
inline constexpr TUdpSocket NO_UDP_SOCKET = -1;

// An IPv4 UDP socket addressed to the server (a numeric IPv4 address as it
// is, otherwise the first IPv4 address the resolver gives for the name) and
// port; NO_UDP_SOCKET when the port is outside 0 to 65535 or any step fails.
TUdpSocket OpenUdpSocket(const Text& server, int port);
// One datagram; failures are silent, as UDP reports no delivery anyway.
void SendDatagram(TUdpSocket socket, const std::string& bytes);
void CloseUdpSocket(TUdpSocket socket);
