#pragma once
// BSD sockets as the network code uses them, POSIX side.

#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using TSocket = int;
inline constexpr TSocket NO_SOCKET = -1;
// Sockets are never inherited by started programs; a vanished peer is an
// error result, not a signal.
inline constexpr int SOCKET_TYPE_FLAGS = SOCK_CLOEXEC;
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;

inline bool StartSockets() { return true; }
inline void CloseSocket(TSocket socket) { close(socket); }
inline int PollSockets(pollfd* sockets, unsigned count, int timeoutMs) { return poll(sockets, count, timeoutMs); }
inline bool MakeNonBlocking(TSocket socket) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}
// After a non-blocking connect that did not finish at once.
inline bool ConnectIsUnderWay() { return errno == EINPROGRESS; }
// After a non-blocking send that took nothing.
inline bool SendWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
