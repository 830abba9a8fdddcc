#pragma once
// The proxy of every request: `proxy` of config.xml when set, otherwise the
// user's own settings (platform/system_proxy.h). libcurl is told the choice
// outright, so that what the log says is what is used.

#include <curl/curl.h>

#include "platform/text.h"

Text ProxyFor(const Text& url);
// The proxy as the log shows it: without the user name and password that
// "scheme://user:password@host:port" carries.
Text WithoutCredentials(const Text& proxy);
// Gives the handle the proxy for the URL (a direct connection when none) and
// logs "Proxy: " with it at debug level whenever it differs from the last one.
void UseProxy(CURL* handle, const Text& url);
// A 407 comes only from a proxy that turned the request away: the server was
// never reached, so the transfer failed.
bool RefusedByProxy(CURL* handle);
