#include "platform/system_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

Text Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? FromUtf8(value) : Text();
}

// The host as libcurl holds it: an IPv6 address in its shortest form (a
// zone dropped) and an IPv4 address in any of its numeric forms as one; none
// when the host is a name.
struct TAddress {
  int family = AF_UNSPEC;
  in_addr ipv4{};
  in6_addr ipv6{};
};

TAddress AddressOf(const std::string& host) {
  TAddress address;
  if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &address.ipv6) == 1) {
    address.family = AF_INET6;
  } else if (!host.empty() && host.find_first_not_of("0123456789abcdefxABCDEFX.") == std::string::npos &&
             inet_aton(host.c_str(), &address.ipv4) != 0) {
    address.family = AF_INET;
  }
  return address;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A name matches the host itself and every host below it ("corp.example":
// "srv.corp.example", never "notcorp.example"); a dot before or after either
// counts for nothing.
bool NameMatches(std::string_view host, std::string_view name) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty() || name.size() > host.size()) return false;
  if (name.size() == host.size()) return SameLetters(host, name);
  return host[host.size() - name.size() - 1] == '.' && SameLetters(host.substr(host.size() - name.size()), name);
}

// An IPv4 host matches an address or a network "address/bits"; bits of 0
// (or none that can be read) ask for the address itself.
bool NetworkMatches(const in_addr& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const long bits = slash == std::string_view::npos ? 0 : std::atol(std::string(entry.substr(slash + 1)).c_str());
  in_addr network{};
  if (bits < 0 || bits > 32 || inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &network) != 1)
    return false;
  const std::uint32_t mask = bits == 0 ? 0xffffffffu : static_cast<std::uint32_t>(0xffffffffull << (32 - bits));
  return ((ntohl(host.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

// libcurl's reading of no_proxy: "*" alone for every host; otherwise entries
// separated by commas or blanks. An IPv4 host is matched by address or
// network only, any other host (an IPv6 address in its shortest form
// among them) by name.
bool Excluded(const std::string& host, const std::string& list) {
  if (list == "*") return true;
  const TAddress address = AddressOf(host);
  char shortest[INET6_ADDRSTRLEN] = "";
  if (address.family == AF_INET6) inet_ntop(AF_INET6, &address.ipv6, shortest, sizeof shortest);
  const std::string_view name = address.family == AF_INET6 ? std::string_view(shortest) : std::string_view(host);
  std::size_t start = 0;
  while ((start = list.find_first_not_of(", \t", start)) != std::string::npos) {
    const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
    const std::string_view entry = std::string_view(list).substr(start, end - start);
    if (address.family == AF_INET ? NetworkMatches(address.ipv4, entry) : NameMatches(name, entry))
      return true;
    start = end;
  }
  return false;
}

}  // namespace

// Read from the environment: nothing to wait for, so no limit to keep.
Text SystemProxyFor(const Text& url, std::chrono::milliseconds) {
  const bool secure = url.starts_with(u"https://");
  Text proxy = Variable(secure ? "https_proxy" : "http_proxy");
  if (proxy.empty() && secure) proxy = Variable("HTTPS_PROXY");
  if (proxy.empty()) proxy = Variable("all_proxy");
  if (proxy.empty()) proxy = Variable("ALL_PROXY");
  if (proxy.empty()) return proxy;
  Text exclusions = Variable("no_proxy");
  if (exclusions.empty()) exclusions = Variable("NO_PROXY");
  return Excluded(ToUtf8(UrlHost(url)), ToUtf8(exclusions)) ? Text() : proxy;
}
