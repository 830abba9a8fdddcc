#include "launcher/transfer/proxy.h"

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "platform/system_proxy.h"

namespace {

constexpr long PROXY_AUTHENTICATION_REQUIRED = 407;

// The scheme of "scheme://", letters, digits and "+-." after a letter: a
// "://" further on (in a password) starts no authority.
std::size_t AuthorityStart(const Text& proxy) {
  const std::size_t scheme = proxy.find(u"://");
  if (scheme == Text::npos || scheme == 0) return 0;
  for (std::size_t i = 0; i < scheme; ++i) {
    const char16_t c = proxy[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!letter && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return 0;
  }
  return scheme + 3;
}

}  // namespace

Text ProxyFor(const Text& url) { return config.proxy.empty() ? SystemProxyFor(url, PROXY_LOOKUP_LIMIT) : config.proxy; }

// A password may hold any character raw, "/?#@" too, and no host or port
// holds an "@": everything up to the last one may be a user name or password.
Text WithoutCredentials(const Text& proxy) {
  const std::size_t start = AuthorityStart(proxy);
  const std::size_t at = proxy.rfind(u'@');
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
