#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/wide_text_win32.h"

namespace {

Text TakeText(LPWSTR text) {
  if (!text) return Text();
  Text taken = FromWide(text, wcslen(text));
  GlobalFree(text);
  return taken;
}

Text LowerCase(Text text) {
  for (char16_t& unit : text)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return text;
}

// A bypass entry: "*" stands for any run of characters.
bool Matches(const Text& pattern, const Text& host) {
  const std::size_t star = pattern.find(u'*');
  if (star == Text::npos) return pattern == host;
  const Text head = pattern.substr(0, star);
  if (!host.starts_with(head)) return false;
  const Text rest = pattern.substr(star + 1);
  for (std::size_t at = head.size(); at <= host.size(); ++at)
    if (Matches(rest, host.substr(at))) return true;
  return false;
}

// The list's entries are separated by ";" or blanks; "<local>" names every
// host without a dot.
bool Bypassed(const Text& host, const Text& list) {
  const Text lowerHost = LowerCase(host);
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(u"; \t", start), list.size());
    const Text entry = LowerCase(list.substr(start, end - start));
    if (entry == u"<local>" ? lowerHost.find(u'.') == Text::npos : !entry.empty() && Matches(entry, lowerHost))
      return true;
    start = end + 1;
  }
  return false;
}

// The proxy for the URL's scheme of a list such as "host:port",
// "host:port;other:port" or "http=host:port;https=other:port": the first
// that serves it.
Text ProxyOf(const Text& list, const Text& url) {
  const Text scheme = LowerCase(url.substr(0, url.find(u"://")));
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(u"; \t", start), list.size());
    const Text entry = list.substr(start, end - start);
    const std::size_t equals = entry.find(u'=');
    if (equals == Text::npos && !entry.empty()) return entry;
    if (equals != Text::npos && LowerCase(entry.substr(0, equals)) == scheme) return entry.substr(equals + 1);
    start = end + 1;
  }
  return Text();
}

// What a PAC script says for the URL: nullopt when it could not be run.
// Each step of the script's fetch (name, connection, request, answer) may
// take the limit; without them WinHTTP waits for a silent server for ever.
std::optional<Text> ProxyFromScript(const Text& url, bool autoDetect, const Text& scriptUrl,
                                    std::chrono::milliseconds limit) {
  const HINTERNET session = WinHttpOpen(L"Ondaro", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  const int stepLimit = static_cast<int>(limit.count());
  WinHttpSetTimeouts(session, stepLimit, stepLimit, stepLimit, stepLimit);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const std::wstring wideScript = ToWide(scriptUrl);
  if (!scriptUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = wideScript.c_str();
  } else if (autoDetect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const BOOL found = WinHttpGetProxyForUrl(session, ToWide(url).c_str(), &options, &info);
  WinHttpCloseHandle(session);
  if (!found) return std::nullopt;
  const Text proxy = TakeText(info.lpszProxy);
  TakeText(info.lpszProxyBypass);
  return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? ProxyOf(proxy, url) : Text();
}

// The script's answer within the limit in all, else nullopt. The steps'
// limits add up (auto-detection has several), so the look-up runs on a
// thread of its own; one that runs out is left to end by itself and its
// answer is dropped.
std::optional<Text> ProxyFromScriptWithin(const Text& url, bool autoDetect, const Text& scriptUrl,
                                          std::chrono::milliseconds limit) {
  struct TLookUp {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Text> proxy;
  };
  const auto lookUp = std::make_shared<TLookUp>();
  std::thread([lookUp, url, autoDetect, scriptUrl, limit] {
    std::optional<Text> proxy = ProxyFromScript(url, autoDetect, scriptUrl, limit);
    const std::lock_guard<std::mutex> hold(lookUp->mutex);
    lookUp->proxy = std::move(proxy);
    lookUp->finished = true;
    lookUp->done.notify_one();
  }).detach();
  std::unique_lock<std::mutex> hold(lookUp->mutex);
  if (!lookUp->done.wait_for(hold, limit, [&] { return lookUp->finished; })) return std::nullopt;
  return lookUp->proxy;
}

Text LookUpSystemProxy(const Text& url, std::chrono::milliseconds limit) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return Text();
  const Text scriptUrl = TakeText(settings.lpszAutoConfigUrl);
  const Text fixed = TakeText(settings.lpszProxy);
  const Text bypass = TakeText(settings.lpszProxyBypass);
  if (settings.fAutoDetect || !scriptUrl.empty()) {
    if (const std::optional<Text> fromScript = ProxyFromScriptWithin(url, settings.fAutoDetect, scriptUrl, limit))
      return *fromScript;
  }
  if (fixed.empty() || Bypassed(UrlHost(url), bypass)) return Text();
  return ProxyOf(fixed, url);
}

// "scheme://[user@]host:port" of the URL.
Text Origin(const Text& url) {
  const std::size_t scheme = url.find(u"://");
  return url.substr(0, url.find_first_of(u"/?#", scheme == Text::npos ? 0 : scheme + 3));
}

}  // namespace

// Every request of a run goes to one server: the settings are read, and a PAC
// script fetched and run, once per origin, not once per library.
Text SystemProxyFor(const Text& url, std::chrono::milliseconds limit) {
  static std::mutex mutex;
  static std::map<Text, Text> byOrigin;
  const std::lock_guard<std::mutex> hold(mutex);
  const Text origin = Origin(url);
  const auto known = byOrigin.find(origin);
  if (known != byOrigin.end()) return known->second;
  return byOrigin[origin] = LookUpSystemProxy(url, limit);
}
