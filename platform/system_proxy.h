#pragma once
// The proxy that the user's own settings give for a URL, as "host:port" or
// "scheme://host:port" (libcurl takes either); "" for a direct connection.
//
// Linux: libcurl's usual environment variables: http_proxy (lower case only,
// as libcurl reads it for http) or, for an https URL, https_proxy or
// HTTPS_PROXY; then all_proxy or ALL_PROXY; none when
// no_proxy or NO_PROXY names the URL's host as libcurl reads it ("*" alone;
// a domain the host is or lies in; for an IPv4 host its address or network,
// "127.0.0.0/8"). Windows: the user's Internet settings through WinHTTP, a PAC
// script (its URL, or found by auto-detection) first, then the fixed proxy
// unless its bypass list names the host, each list's entry for the URL's
// scheme ("https=host:port" for an https URL); read once per origin (scheme,
// host and port) in a run. A PAC script that is not fetched and run within
// `limit` (a silent script server, a host that drops the connection) counts
// as no script: the fixed proxy, if any, serves, else the connection is direct.

#include <chrono>

#include "platform/text.h"

Text SystemProxyFor(const Text& url, std::chrono::milliseconds limit);

// The host of an "scheme://[user@]host[:port]/..." URL, without brackets
// around an IPv6 literal; "" when there is none.
Text UrlHost(const Text& url);
