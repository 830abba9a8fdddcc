/*
 * Cuts the host out of a URL by its delimiters alone.
 */
#include "platform/system_proxy.h"

Text UrlHost(const Text& url) {
  const std::size_t scheme = url.find(u"://");
  const std::size_t start = scheme == Text::npos ? 0 : scheme + 3;
  Text authority = url.substr(start, url.find_first_of(u"/?#", start) - start);
  if (const std::size_t at = authority.rfind(u'@'); at != Text::npos) authority.erase(0, at + 1);
  // Tested before the colon cut, as an IPv6 literal holds colons: "[::1]:80" gives "::1".
  if (authority.starts_with(u'[')) return authority.substr(1, authority.find(u']') - 1);
  return authority.substr(0, authority.find(u':'));
}
