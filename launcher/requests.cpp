#include "launcher/requests.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "launcher/constants.h"
#include "launcher/globals.h"
#include "launcher/proxy.h"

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
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT_BYTES);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_SECONDS);
  if (limit == TTimeLimit::Probe) curl_easy_setopt(handle, CURLOPT_TIMEOUT, PROBE_TIMEOUT_SECONDS);
  if (limit == TTimeLimit::TextAnswer) curl_easy_setopt(handle, CURLOPT_TIMEOUT, TEXT_ANSWER_TIMEOUT_SECONDS);
  return handle;
}

void ReleaseTransferHandle(CURL* handle) { curl_easy_cleanup(handle); }

std::string RequestBody(const Text& url, CURLcode* result, TTimeLimit limit, TFreshness freshness) {
  CURL* handle = CreateTransferHandle(limit);
  if (!handle) {
    if (result) *result = CURLE_FAILED_INIT;
    return "";
  }
  curl_easy_setopt(handle, CURLOPT_SHARE, sharedConnections);
  std::string body;
  InstallTextSink(handle, body);
  SetUrl(handle, url);
  curl_slist* headers = nullptr;
  if (freshness == TFreshness::Revalidate) {
    headers = curl_slist_append(nullptr, REVALIDATE_HEADER);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK && RefusedByProxy(handle)) {
    code = CURLE_PROXY;
    body.clear();
  }
  if (result) *result = code;
  std::string collected = std::move(body);
  ReleaseTransferHandle(handle);
  curl_slist_free_all(headers);
  return collected;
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

Text ProbeServer() {
  CURLcode code = CURLE_OK;
  RequestText(BuildUrl(config.host, config.port, VERSION_ENDPOINT), &code, TTimeLimit::Probe, TFreshness::Revalidate);
  return FromBytes(curl_easy_strerror(code));
}

Text GetLatestVersion() {
  logger->LogInfo(u"Getting latest server version...");
  CURLcode code = CURLE_OK;
  Text version = RequestText(BuildUrl(serverHost, serverPort, VERSION_ENDPOINT), &code, TTimeLimit::TextAnswer,
                             TFreshness::Revalidate);
  // Only a whole answer is a version: "1.1" cut from "1.10" names an older release.
  if (code != CURLE_OK) version.clear();
  logger->LogInfo(u"Version: " + version);
  return version;
}
