#include "tools/demo-server/demo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "tools/demo-server/publish.h"
#include "tools/demo-server/release_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VERSION_PATH = "/update/version";
constexpr std::string_view GETFILE_PATH = "/update/getfile";
constexpr std::string_view LIBRARY_PREFIX = "/lib/";

// How long a cache may keep an answer: a file named by its content never
// changes; the version text, documents, signatures and files named plainly
// change with a release, so they are kept briefly; a refusal not at all.
constexpr const char* CONTENT_LIFETIME = "public, max-age=31536000, immutable";
constexpr const char* SHORT_LIFETIME = "public, max-age=30";
constexpr const char* NOT_STORED = "no-store";
constexpr std::size_t DIGEST_HEX_DIGITS = 64;

// What the server answers one request with: a text, or an open file that the
// response streams (length bytes from offset) and then closes.
struct TAnswer {
  unsigned status = MHD_HTTP_NOT_FOUND;
  std::string contentType = "text/plain";
  std::string body = "Not found\n";
  std::string cacheControl = NOT_STORED;
  std::string etag;       // quoted; "" for none
  std::time_t modified = 0;  // 0: no Last-Modified
  std::string contentRange;
  int fd = -1;
  std::uint64_t fileSize = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One request from its first line to its end; logged when it ends.
struct TRequestRecord {
  std::string target;  // as received, path and query
  std::string method;
  unsigned status = 0;
  std::uint64_t bytes = 0;
  bool answered = false;
};

TAnswer TextAnswer(unsigned status, std::string contentType, std::string body) {
  TAnswer answer;
  answer.status = status;
  answer.contentType = std::move(contentType);
  answer.body = std::move(body);
  return answer;
}

// A regular file inside the root, opened for streaming, with a strong ETag
// from its digest; 404 for anything else. digest: the file's SHA-256 when
// the caller has already checked it.
TAnswer FileAnswer(const fs::path& root, const fs::path& path, const char* contentType, const char* cacheControl,
                   std::string digest = "") {
  const auto resolved = ResolveInside(root, path);
  if (!resolved) return {};
  if (digest.empty()) digest = FileSha256(*resolved);
  const int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || digest.empty()) {
    if (fd >= 0) close(fd);
    return {};
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {};
  }
  TAnswer answer;
  answer.status = MHD_HTTP_OK;
  answer.contentType = contentType;
  answer.body.clear();
  answer.cacheControl = cacheControl;
  answer.etag = "\"" + digest + "\"";
  answer.modified = info.st_mtime;
  answer.fd = fd;
  answer.fileSize = answer.length = static_cast<std::uint64_t>(info.st_size);
  return answer;
}

TAnswer AnswerVersionDocument(const fs::path& root, const std::string& version) {
  if (!IsVersionName(version)) return {};
  return FileAnswer(root, root / RELEASES_FOLDER / version / VERSION_DOCUMENT_FILE, "application/xml", SHORT_LIFETIME);
}

TAnswer AnswerSignature(const fs::path& root, const std::string& version) {
  if (!IsVersionName(version)) return {};
  return FileAnswer(root, root / RELEASES_FOLDER / version / SIGNATURE_FILE, "text/plain", SHORT_LIFETIME);
}

// A file of the latest version by its plain name.
TAnswer AnswerReleaseFile(const fs::path& root, const char* folder, const std::string& name) {
  if (!IsPlainFileName(name)) return {};
  return FileAnswer(root, root / CURRENT_FOLDER / folder / name, "application/octet-stream", SHORT_LIFETIME);
}

// A stored file by its digest, from whichever published release holds it;
// refused unless its bytes have that digest.
TAnswer AnswerContent(const fs::path& root, const std::string& name, const std::string& digest) {
  const bool isDigest = digest.size() == DIGEST_HEX_DIGITS &&
                        digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!IsPlainFileName(name) || !isDigest) return {};
  const auto resolved = ResolveInside(root, root / FILES_FOLDER / digest);
  if (!resolved || FileSha256(*resolved) != digest) return {};
  return FileAnswer(root, *resolved, "application/octet-stream", CONTENT_LIFETIME, digest);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value with each "%XX" turned into its byte; none when an escape is cut
// short or not hexadecimal. A raw "+" makes it none as well: form decoding
// reads it as a blank, so what it names depends on the server.
std::optional<std::string> DecodeQueryValue(std::string_view value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') return std::nullopt;
    if (value[i] != '%') {
      decoded += value[i];
      continue;
    }
    const int high = i + 2 < value.size() ? HexDigit(value[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(value[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

struct TArgument {
  std::string_view key;
  std::string value;  // decoded
};

// The arguments of the request's query, in order, their values decoded;
// none when one is not key=value or its escapes are broken.
std::optional<std::vector<TArgument>> QueryArguments(std::string_view target) {
  const std::size_t start = target.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<TArgument> arguments;
  std::string_view query = target.substr(start + 1);
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view argument = query.substr(0, end);
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto value = DecodeQueryValue(argument.substr(equals + 1));
    if (!value) return std::nullopt;
    arguments.push_back({argument.substr(0, equals), std::move(*value)});
    if (end == std::string_view::npos) return arguments;
    query = query.substr(end + 1);
  }
}

// The launcher escapes what a query value cannot carry as it is (blanks,
// "#", "%", "&", "+", control characters), so the value is read decoded.
// One argument names a file; a library or runtime may add its digest as a
// second, "sha256". Anything else names nothing: which file is meant must
// never depend on an order.
TAnswer AnswerGetFile(const fs::path& root, std::string_view target) {
  const auto arguments = QueryArguments(target);
  if (!arguments || arguments->size() > 2) return {};
  const auto& [key, value] = arguments->front();
  const bool byContent = arguments->size() == 2;
  if (byContent && arguments->back().key != "sha256") return {};
  const std::string digest = byContent ? arguments->back().value : "";
  if (key == "version" && !byContent) return AnswerVersionDocument(root, value);
  if (key == "signature" && !byContent) return AnswerSignature(root, value);
  if (key == "name") {
    if (!value.starts_with(LIBRARY_PREFIX)) return {};
    const std::string name = value.substr(LIBRARY_PREFIX.size());
    return byContent ? AnswerContent(root, name, digest) : AnswerReleaseFile(root, LIB_FOLDER, name);
  }
  if (key == "jre") return byContent ? AnswerContent(root, value, digest) : AnswerReleaseFile(root, JRE_FOLDER, value);
  return {};
}

TAnswer AnswerRequest(const fs::path& root, std::string_view method, std::string_view path, std::string_view target) {
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
    return TextAnswer(MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "Method not allowed\n");
  if (path == VERSION_PATH)
    return FileAnswer(root, root / CURRENT_FOLDER / VERSION_TEXT_FILE, "text/plain", SHORT_LIFETIME);
  if (path == GETFILE_PATH) return AnswerGetFile(root, target);
  return {};
}

std::string HttpDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[40];
  return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc) ? text : "";
}

// An HTTP date in its one current form; none for anything else.
std::optional<std::time_t> ParseHttpDate(const char* text) {
  std::tm utc{};
  const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&utc);
}

// Whether an If-None-Match list names the tag; compared weakly, as a GET is.
bool NamesTag(std::string_view list, std::string_view etag) {
  const auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    item = first == std::string_view::npos ? std::string_view{} : item.substr(first, last - first + 1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void NotModified(TAnswer& answer) {
  close(answer.fd);
  answer.fd = -1;
  answer.status = MHD_HTTP_NOT_MODIFIED;
  answer.body.clear();
}

// The first and last byte of a single "bytes=" range within size; none when
// it asks for no byte of the file (or for several ranges, which is answered
// with the whole file instead).
enum class TRangeKind { Whole, Part, Unsatisfiable };
TRangeKind ReadRange(std::string_view range, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
  if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) return TRangeKind::Whole;
  range.remove_prefix(6);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return TRangeKind::Whole;
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  std::uint64_t a = 0, b = 0;
  if (dash == 0) {  // the last b bytes
    if (!number(range.substr(1), b)) return TRangeKind::Whole;
    if (b == 0 || size == 0) return TRangeKind::Unsatisfiable;
    first = b >= size ? 0 : size - b;
    last = size - 1;
    return TRangeKind::Part;
  }
  if (!number(range.substr(0, dash), a)) return TRangeKind::Whole;
  const bool open = dash + 1 == range.size();
  if (!open && (!number(range.substr(dash + 1), b) || b < a)) return TRangeKind::Whole;
  if (a >= size) return TRangeKind::Unsatisfiable;
  first = a;
  last = open || b >= size ? size - 1 : b;
  return TRangeKind::Part;
}

// What the request's validators and range make of a 200: 304 when the
// client's copy is current, 206 for a range of a file (when If-Range still
// names it), 416 for a range outside it.
void ApplyConditions(MHD_Connection* connection, TAnswer& answer) {
  if (answer.status != MHD_HTTP_OK) return;
  const auto header = [&](const char* name) { return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name); };
  if (const char* tags = header(MHD_HTTP_HEADER_IF_NONE_MATCH)) {
    if (NamesTag(tags, answer.etag)) NotModified(answer);
    return;
  }
  if (const char* since = header(MHD_HTTP_HEADER_IF_MODIFIED_SINCE)) {
    const auto date = ParseHttpDate(since);
    if (date && answer.modified != 0 && answer.modified <= *date) {
      NotModified(answer);
      return;
    }
  }
  const char* range = header(MHD_HTTP_HEADER_RANGE);
  if (!range || answer.fd < 0) return;
  if (const char* ifRange = header(MHD_HTTP_HEADER_IF_RANGE); ifRange && ifRange != answer.etag &&
                                                               ifRange != HttpDate(answer.modified))
    return;
  std::uint64_t first = 0, last = 0;
  switch (ReadRange(range, answer.fileSize, first, last)) {
    case TRangeKind::Whole: return;
    case TRangeKind::Unsatisfiable:
      close(answer.fd);
      answer.fd = -1;
      answer.status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
      answer.body.clear();
      answer.cacheControl = NOT_STORED;
      answer.contentRange = "bytes */" + std::to_string(answer.fileSize);
      return;
    case TRangeKind::Part:
      answer.status = MHD_HTTP_PARTIAL_CONTENT;
      answer.offset = first;
      answer.length = last - first + 1;
      answer.contentRange =
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(answer.fileSize);
      return;
  }
}

MHD_Response* CreateResponse(TAnswer& answer) {
  if (answer.fd < 0) {
    return MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  MHD_Response* response = MHD_create_response_from_fd_at_offset64(answer.length, answer.fd, answer.offset);
  if (!response) close(answer.fd);
  return response;
}

MHD_Result Dispatch(void* root, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char*, std::size_t* uploadSize, void** request) {
  auto* record = static_cast<TRequestRecord*>(*request);
  if (record->method.empty()) {  // first call: only the header has arrived
    record->method = method;
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // a body is not part of any request here: drop it
    *uploadSize = 0;
    return MHD_YES;
  }
  auto answer = AnswerRequest(*static_cast<const fs::path*>(root), method, url, record->target);
  ApplyConditions(connection, answer);
  MHD_Response* response = CreateResponse(answer);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, answer.cacheControl.c_str());
  if (!answer.etag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, answer.etag.c_str());
  if (answer.modified != 0)
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, HttpDate(answer.modified).c_str());
  if (!answer.etag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  if (!answer.contentRange.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, answer.contentRange.c_str());
  if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  record->answered = true;
  record->status = answer.status;
  record->bytes = answer.fd < 0 ? answer.body.size() : answer.length;
  return queued;
}

// The request target as received, taken before the server parses it.
void* StartRecord(void*, const char* uri, MHD_Connection*) {
  auto* record = new TRequestRecord;
  record->target = uri;
  return record;
}

void EndRecord(void*, MHD_Connection*, void** request, MHD_RequestTerminationCode termination) {
  auto* record = static_cast<TRequestRecord*>(*request);
  if (!record) return;
  if (record->answered) {
    const std::string line = record->method + " " + EscapeControls(record->target) + " " + std::to_string(record->status) +
                             " " + std::to_string(record->bytes) +
                             (termination == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " incomplete") + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  delete record;
  *request = nullptr;
}

}  // namespace

TDemoServer::TDemoServer(TServerOptions options) : _options(std::move(options)) {}

TDemoServer::~TDemoServer() { Stop(); }

std::string TDemoServer::Start() {
  std::error_code error;
  _root = fs::canonical(_options.root, error);
  if (error || !fs::is_directory(_root, error)) return "served folder " + _options.root.string() + " is not a folder";
  if (!fs::is_directory(_root / RELEASES_FOLDER, error))
    return _options.root.string() +
           " holds no published release: publish one into it first (ondaro-demo-server --publish VERSION_DIR --to " +
           _options.root.string() + ")";

  sockaddr_in address4{};
  sockaddr_in6 address6{};
  const sockaddr* address = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, _options.bindAddress.c_str(), &address4.sin_addr) == 1) {
    address4.sin_family = AF_INET;
    address4.sin_port = htons(_options.port);
    address = reinterpret_cast<const sockaddr*>(&address4);
  } else if (inet_pton(AF_INET6, _options.bindAddress.c_str(), &address6.sin6_addr) == 1) {
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(_options.port);
    address = reinterpret_cast<const sockaddr*>(&address6);
    flags |= MHD_USE_IPv6;
  } else {
    return "bind address " + _options.bindAddress + " is not an IP address";
  }

  _daemon = MHD_start_daemon(flags, _options.port, nullptr, nullptr, &Dispatch, &_root,
                             MHD_OPTION_SOCK_ADDR, address,
                             MHD_OPTION_URI_LOG_CALLBACK, &StartRecord, nullptr,
                             MHD_OPTION_NOTIFY_COMPLETED, &EndRecord, nullptr,
                             MHD_OPTION_END);
  if (!_daemon) return "cannot listen on " + Endpoint();
  return "";
}

std::uint16_t TDemoServer::Port() const {
  if (!_daemon) return _options.port;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(_daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : _options.port;
}

std::string TDemoServer::Endpoint() const {
  const bool ipv6 = _options.bindAddress.find(':') != std::string::npos;
  const auto host = ipv6 ? "[" + _options.bindAddress + "]" : _options.bindAddress;
  return host + ":" + std::to_string(Port());
}

void TDemoServer::Stop() {
  if (_daemon) MHD_stop_daemon(_daemon);
  _daemon = nullptr;
}
