#include "platform/system_proxy.h"

#include <algorithm>
#include <cstdlib>

namespace {

Text Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? FromUtf8(value) : Text();
}

Text LowerCase(Text text) {
  for (char16_t& unit : text)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return text;
}

// libcurl's reading of no_proxy: comma-separated names, "*" for every host;
// a name matches the host itself and every host below it.
bool Excluded(const Text& host, const Text& list) {
  const Text lowerHost = LowerCase(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(u',', start), list.size());
    Text name = list.substr(start, end - start);
    name.erase(0, name.find_first_not_of(u" \t"));
    name.erase(name.find_last_not_of(u" \t") + 1);
    if (name.starts_with(u'.')) name.erase(0, 1);
    name = LowerCase(name);
    if (name == u"*") return true;
    if (!name.empty() && (lowerHost == name || lowerHost.ends_with(u"." + name))) return true;
    start = end + 1;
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
  return Excluded(UrlHost(url), exclusions) ? Text() : proxy;
}
