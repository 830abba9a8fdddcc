#include "launcher/proxy.h"

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/system_proxy.h"

namespace {

constexpr long PROXY_AUTHENTICATION_REQUIRED = 407;

}  // namespace

Text ProxyFor(const Text& url) { return config.proxy.empty() ? SystemProxyFor(url, PROXY_LOOKUP_LIMIT) : config.proxy; }

Text WithoutCredentials(const Text& proxy) {
  const std::size_t scheme = proxy.find(u"://");
  const std::size_t start = scheme == Text::npos ? 0 : scheme + 3;
  const std::size_t end = proxy.find_first_of(u"/?#", start);
  const std::size_t at = proxy.rfind(u'@', end == Text::npos ? Text::npos : end);
  if (at == Text::npos || at < start) return proxy;
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

void UseProxy(CURL* handle, const Text& url) {
  // The first request runs on the main thread, every later one on the
  // worker, one after the other.
  static Text lastLogged;
  const Text proxy = ProxyFor(url);
  curl_easy_setopt(handle, CURLOPT_PROXY, ToUtf8(proxy).c_str());
  // No exclusions of libcurl's own (no_proxy): the choice above is final.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (proxy.empty() || proxy == lastLogged) return;
  lastLogged = proxy;
  logger->LogDebug(u"Proxy: " + WithoutCredentials(proxy));
}

bool RefusedByProxy(CURL* handle) {
  long status = 0;
  return curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == PROXY_AUTHENTICATION_REQUIRED;
}
