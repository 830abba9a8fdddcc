#include "launcher/transfer/requests.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "launcher/pipeline/connection_check.h"
#include "launcher/constants.h"
#include "launcher/pipeline/event_relay.h"
#include "launcher/globals.h"
#include "launcher/transfer/proxy.h"
#include "platform/tls_check.h"

namespace {

// An answer that grows beyond the limit is dropped and the chunk reported
// as not taken, which fails the transfer. The bytes stay bytes: a caller
// reads them one character per byte, or parses them as they came.
std::size_t AppendToText(char* data, std::size_t size, std::size_t count, void* sink) {
  const std::size_t length = size * count;
  std::string& text = *static_cast<std::string*>(sink);
  if (length > MAX_TEXT_ANSWER_BYTES - text.size()) {
    std::string().swap(text);
    return 0;
  }
  text.append(data, length);
  return length;
}

std::size_t WriteToSink(char* data, std::size_t size, std::size_t count, void* sink) {
  return static_cast<TDownloadSink*>(sink)->Take(data, size * count);
}

// Every answer's status line replaces the one before: after redirects and
// interim answers the last one stands.
std::size_t TakeStatusLine(char* data, std::size_t size, std::size_t count, void* status) {
  const std::size_t length = size * count;
  if (std::optional<THttpStatus> read = ReadStatusLine(std::string_view(data, length)))
    *static_cast<THttpStatus*>(status) = std::move(*read);
  return length;
}

// An answer of 503 or 429 is no file: the transfer ends at its status line,
// as a failed one, and nothing of its body is written.
std::size_t TakeStatusLineForSink(char* data, std::size_t size, std::size_t count, void* sink) {
  const std::size_t length = size * count;
  std::optional<THttpStatus> read = ReadStatusLine(std::string_view(data, length));
  if (!read) return length;
  const bool unavailable = IsUnavailable(*read);
  static_cast<TDownloadSink*>(sink)->TakeStatus(std::move(*read));
  return unavailable ? 0 : length;
}

// The last answer's header, "" without one.
std::string LastHeader(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return "";
  return header->value;
}

// The Content-Length of the last answer, -1 when it gave none. libcurl
// refuses a body announced past the bound before it records the length as
// the download's size, but it keeps the header.
std::int64_t AnnouncedLength(CURL* handle) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Content-Length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return -1;
  char* end = nullptr;
  const long long length = std::strtoll(header->value, &end, 10);
  return end != header->value && length >= 0 ? length : -1;
}

void InstallTextSink(CURL* handle, std::string& text) {
  text.clear();
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendToText);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &text);
}

// libcurl copies the string, so the temporary bytes may go right after.
void SetUrl(CURL* handle, const Text& url) {
  curl_easy_setopt(handle, CURLOPT_URL, ToLowBytes(url).c_str());
  UseProxy(handle, url);
}

// Blanks and control characters would make libcurl refuse the URL, and "#"
// would cut it. "%", "&" and "+" are escaped as well, so that a server
// decoding the query's escapes reads back exactly the value: "&" would end
// it, "+" reads as a blank, and a "%" of the value would start an escape.
Text EscapeUrlValue(const Text& value) {
  static constexpr char16_t HEX[] = u"0123456789ABCDEF";
  Text escaped;
  for (const char16_t c : value) {
    const unsigned byte = c & 0xFF;  // the byte that goes on the wire
    if (byte <= 0x20 || byte == 0x7F || byte == '#' || byte == '%' || byte == '&' || byte == '+') {
      escaped += {u'%', HEX[byte >> 4], HEX[byte & 0xF]};
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The connection cache that the probe (main thread), the version request
// and the document (worker) share, so that a warm start sets up one
// connection instead of three. One lock per kind of shared data.
std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
CURLSH* sharedConnections = nullptr;

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

// Lives as long as the program: a handle may use it until the very end.
void CreateSharedConnections() {
  sharedConnections = curl_share_init();
  if (!sharedConnections) return;  // each request then opens its own connection
  curl_share_setopt(sharedConnections, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(sharedConnections, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(sharedConnections, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

bool Contains(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return text.find(part) != text.npos; });
}

// Which check of https failed, from libcurl's result and its detailed text
// (OpenSSL's or Schannel's words); "" when the failure is none of TLS.
Text TlsFailure(CURLcode code, const std::string& detail, const Text& url) {
  const Text server = u"the server's certificate at " + url;
  const Text because = u" (" + FromBytes(detail) + u").";
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      if (Contains(detail, {"host name", "hostname", "subject name", "WRONG_PRINCIPAL"}))
        return server + u" does not name the host among its subject alternative names" + because;
      return server + u" is not trusted: no CA in the system's certificate store issued it, or its chain is "
                      u"not valid" + because;
    // Only the certificate check of platform/tls_check.h stops a text
    // request from a callback (Windows).
    case CURLE_ABORTED_BY_CALLBACK:
      return server + u" does not name the host among its subject alternative names (it has none).";
    case CURLE_SSL_CONNECT_ERROR:
      return u"the TLS handshake with the server at " + url + u" failed" + because;
    case CURLE_SSL_CACERT_BADFILE:
      return u"the system's certificate store could not be read for " + url + because;
    default:
      return u"";
  }
}

// Once for each new failure: the probe repeats its failure every minute.
void LogTlsFailure(CURLcode code, const char* detail, const Text& url) {
  if (!config.secure || !logger) return;
  const Text failure = TlsFailure(code, detail, url);
  static std::mutex lock;
  static Text lastLogged;
  const std::lock_guard<std::mutex> held(lock);
  if (failure.empty() || failure == lastLogged) return;
  lastLogged = failure;
  logger->LogError(u"https: " + failure);
}

}  // namespace

Text BuildUrl(const Text& host, const Text& port, const Text& path, const Text& value) {
  return (config.secure ? SECURE_SCHEME : PLAIN_SCHEME) + host + u":" + port + path + EscapeUrlValue(value);
}

Text BuildContentUrl(const Text& host, const Text& port, const Text& path, const Text& value,
                     std::string_view listedSha256) {
  const Text url = BuildUrl(host, port, path, value);
  const std::optional<TListedDigest> listed = ReadListedDigest(listedSha256);
  if (!listed || !listed->digest) return url;
  return url + CONTENT_DIGEST_ARGUMENT + FromBytes(Sha256Hex(*listed->digest));
}

void InitRequests() {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CreateSharedConnections();
  });
}

CURL* CreateTransferHandle(TTimeLimit limit) {
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // libcurl's checks of the peer and its name stay on, as by default. The
  // first list binds redirects as well; the second says so outright.
  if (config.secure) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, SECURE_PROTOCOLS);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, SECURE_PROTOCOLS);
    RequireSubjectAltNames(handle);
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT_BYTES);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_SECONDS);
  if (limit == TTimeLimit::Probe) curl_easy_setopt(handle, CURLOPT_TIMEOUT, PROBE_TIMEOUT_SECONDS);
  if (limit == TTimeLimit::TextAnswer) curl_easy_setopt(handle, CURLOPT_TIMEOUT, TEXT_ANSWER_TIMEOUT_SECONDS);
  return handle;
}

void ReleaseTransferHandle(CURL* handle) { curl_easy_cleanup(handle); }

namespace {

// The proxy look-up (a PAC script on Windows) is part of the probe: the
// request gets what is left of the probe's time.
void KeepProbeTime(CURL* handle, std::chrono::steady_clock::time_point started) {
  using std::chrono::milliseconds;
  const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  const milliseconds left = milliseconds(PROBE_TIMEOUT_SECONDS * 1000) - spent;
  // 0 would be libcurl's "no limit".
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
}

}  // namespace

TTextAnswer RequestAnswer(const Text& url, TTimeLimit limit, TFreshness freshness) {
  TTextAnswer answer;
  CURL* handle = CreateTransferHandle(limit);
  if (!handle) return answer;
  curl_easy_setopt(handle, CURLOPT_SHARE, sharedConnections);
  InstallTextSink(handle, answer.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, TakeStatusLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer.status);
  const auto started = std::chrono::steady_clock::now();
  SetUrl(handle, url);
  if (limit == TTimeLimit::Probe) KeepProbeTime(handle, started);
  curl_slist* headers = nullptr;
  if (freshness == TFreshness::Revalidate) {
    headers = curl_slist_append(nullptr, REVALIDATE_HEADER);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  }
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  answer.result = curl_easy_perform(handle);
  LogTlsFailure(answer.result, detail, url);
  if (answer.result == CURLE_OK && RefusedByProxy(handle)) {
    answer.result = CURLE_PROXY;
    answer.body.clear();
  }
  answer.retryAfter = LastHeader(handle, "Retry-After");
  ReleaseTransferHandle(handle);
  curl_slist_free_all(headers);
  return answer;
}

std::string RequestBody(const Text& url, CURLcode* result, TTimeLimit limit, TFreshness freshness) {
  TTextAnswer answer = RequestAnswer(url, limit, freshness);
  if (result) *result = answer.result;
  return std::move(answer.body);
}

Text RequestText(const Text& url, CURLcode* result, TTimeLimit limit, TFreshness freshness) {
  return FromBytes(RequestBody(url, result, limit, freshness));
}

void PrepareDownload(CURL* handle, const Text& url, TDownloadSink& sink, TProgressCallback progress,
                     void* progressData) {
  SetUrl(handle, url);
  if (progress) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, progressData);
  }
  // A length announced past the bound refuses the body before its first
  // byte; 0 is libcurl's "no limit", and the sink's count then holds alone.
  // Set on every transfer, since the handle may serve several.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.Bound()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteToSink);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  sink.TakeStatus({});
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, TakeStatusLineForSink);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
}

void FinishDownload(CURL* handle, CURLcode result, TDownloadSink& sink) {
  if (result == CURLE_FILESIZE_EXCEEDED) sink.RefuseAnnounced(AnnouncedLength(handle));
}

CURLcode DownloadToSink(CURL* handle, const Text& url, TDownloadSink& sink, TProgressCallback progress,
                        void* progressData) {
  if (!handle) return CURLE_FAILED_INIT;
  PrepareDownload(handle, url, sink, progress, progressData);
  const CURLcode result = curl_easy_perform(handle);
  FinishDownload(handle, result, sink);
  return result;
}

Text UnavailableText(const THttpStatus& status) {
  return u"The server cannot serve now (" + StatusText(status) + u")";
}

namespace {

// The text the retry dialog shows for an attempt: "No error" for an answer
// it takes, libcurl's description of a failed transfer, or the status of
// an answer of 503 or 429.
TAttemptResult DescribeAnswer(const TTextAnswer& answer) {
  if (answer.result == CURLE_OK && IsUnavailable(answer.status))
    return {UnavailableText(answer.status), answer.retryAfter};
  return {FromBytes(curl_easy_strerror(answer.result)), ""};
}

}  // namespace

Text ProbeServer(std::string* retryAfter) {
  const TAttemptResult probe =
      DescribeAnswer(RequestAnswer(BuildUrl(config.host, config.port, VERSION_ENDPOINT), TTimeLimit::Probe,
                                  TFreshness::Revalidate));
  if (retryAfter) *retryAfter = probe.retryAfter;
  return probe.text;
}

Text GetLatestVersion() {
  logger->LogInfo(u"Getting latest server version...");
  const Text url = BuildUrl(serverHost, serverPort, VERSION_ENDPOINT);
  TTextAnswer answer = RequestAnswer(url, TTimeLimit::TextAnswer, TFreshness::Revalidate);
  if (answer.result == CURLE_OK && IsUnavailable(answer.status)) {
    logger->LogInfo(u"The server cannot serve the version now (" + StatusText(answer.status) +
                    u"). Waiting for it in the retry dialog.");
    const TRelayListener listening;
    RunRetryDialog(DescribeAnswer(answer), [&] {
      answer = RequestAnswer(url, TTimeLimit::TextAnswer, TFreshness::Revalidate);
      return DescribeAnswer(answer);
    }, WaitRelayedEvent);
  }
  // Only a whole answer is a version: "1.1" cut from "1.10" names an older release.
  Text version = answer.result == CURLE_OK ? FromBytes(answer.body) : u"";
  logger->LogInfo(u"Version: " + version);
  return version;
}
