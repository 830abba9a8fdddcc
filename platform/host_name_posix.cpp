/*
 * Asks the resolver or the system for this computer's name, turning failure into empty text.
 */
#include "platform/host_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

Text ReverseLookUpUnspecifiedAddress() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* addresses = nullptr;
  if (getaddrinfo("0", nullptr, &hints, &addresses) != 0 || addresses == nullptr) return Text();
  char name[NI_MAXHOST] = "";
  // With no flags, a nameless address succeeds as numeric text, which LookUpHostName rejects.
  const int result = getnameinfo(addresses->ai_addr, addresses->ai_addrlen, name, sizeof name, nullptr, 0, 0);
  freeaddrinfo(addresses);
  return result == 0 ? FromUtf8(name) : Text();
}

Text SystemHostName() {
  char name[256] = "";
  // gethostname may leave a truncated name unterminated; the byte held back stays zero.
  return gethostname(name, sizeof name - 1) == 0 ? FromUtf8(name) : Text();
}
