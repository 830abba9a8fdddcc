#pragma once
// BSD sockets as the network code uses them, Winsock side.

#include <winsock2.h>
#include <ws2tcpip.h>

using TSocket = SOCKET;
inline constexpr TSocket NO_SOCKET = INVALID_SOCKET;
// Winsock handles are not inherited (started programs get no handle at all)
// and raise no signal.
inline constexpr int SOCKET_TYPE_FLAGS = 0;
inline constexpr int SEND_FLAGS = 0;
inline constexpr int SHUTDOWN_BOTH = SD_BOTH;

// Winsock must be started once per process before the first call.
inline bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
inline void CloseSocket(TSocket socket) { closesocket(socket); }
inline int PollSockets(pollfd* sockets, unsigned count, int timeoutMs) { return WSAPoll(sockets, count, timeoutMs); }
inline bool MakeNonBlocking(TSocket socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}
// After a non-blocking connect that did not finish at once.
inline bool ConnectIsUnderWay() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// After a non-blocking send that took nothing.
inline bool SendWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
