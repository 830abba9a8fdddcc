#include "tools/demo-server/demo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "tools/demo-server/release_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VERSION_PATH = "/update/version";
constexpr std::string_view GETFILE_PATH = "/update/getfile";
constexpr std::string_view LIBRARY_PREFIX = "/lib/";

// What the server answers one request with: a text, or an open file that the
// response streams and then closes.
struct TAnswer {
  unsigned status = MHD_HTTP_NOT_FOUND;
  std::string contentType = "text/plain";
  std::string body = "Not found\n";
  int fd = -1;
  std::uint64_t fileSize = 0;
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

// A regular file inside the root, opened for streaming; 404 for anything else.
TAnswer FileAnswer(const fs::path& root, const fs::path& path, const char* contentType) {
  const auto resolved = ResolveInside(root, path);
  if (!resolved) return {};
  const int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {};
  }
  TAnswer answer;
  answer.status = MHD_HTTP_OK;
  answer.contentType = contentType;
  answer.body.clear();
  answer.fd = fd;
  answer.fileSize = static_cast<std::uint64_t>(info.st_size);
  return answer;
}

TAnswer AnswerVersionDocument(const fs::path& root, const std::string& version) {
  if (!IsVersionName(version)) return {};
  const auto folder = ResolveInside(root, root / version);
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return {};
  if (fs::exists(*folder / VERSION_DOCUMENT_FILE, error))
    return FileAnswer(root, *folder / VERSION_DOCUMENT_FILE, "application/xml");
  return TextAnswer(MHD_HTTP_OK, "application/xml", GenerateVersionDocument(root, *folder));
}

TAnswer AnswerSignature(const fs::path& root, const std::string& version) {
  if (!IsVersionName(version)) return {};
  return FileAnswer(root, root / version / SIGNATURE_FILE, "text/plain");
}

// A file of the latest version's lib/ or jre/ folder.
TAnswer AnswerReleaseFile(const fs::path& root, const char* folder, const std::string& name) {
  if (!IsPlainFileName(name)) return {};
  const auto latest = FindLatestVersion(root);
  if (latest.empty()) return {};
  return FileAnswer(root, root / latest / folder / name, "application/octet-stream");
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

// The one argument of the request's query, its value decoded; none for any
// other query. Exactly one: which file is meant must never depend on an
// order.
std::optional<std::pair<std::string_view, std::string>> SingleArgument(std::string_view target) {
  const std::size_t start = target.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view query = target.substr(start + 1);
  const std::size_t equals = query.find('=');
  if (equals == std::string_view::npos || query.find('&') != std::string_view::npos) return std::nullopt;
  auto value = DecodeQueryValue(query.substr(equals + 1));
  if (!value) return std::nullopt;
  return std::make_pair(query.substr(0, equals), std::move(*value));
}

// The launcher escapes what a query value cannot carry as it is (blanks,
// "#", "%", "&", "+", control characters), so the value is read decoded.
TAnswer AnswerGetFile(const fs::path& root, std::string_view target) {
  const auto argument = SingleArgument(target);
  if (!argument) return {};
  const auto& [key, value] = *argument;
  if (key == "version") return AnswerVersionDocument(root, value);
  if (key == "signature") return AnswerSignature(root, value);
  if (key == "name") {
    if (!value.starts_with(LIBRARY_PREFIX)) return {};
    return AnswerReleaseFile(root, LIB_FOLDER, value.substr(LIBRARY_PREFIX.size()));
  }
  if (key == "jre") return AnswerReleaseFile(root, JRE_FOLDER, value);
  return {};
}

TAnswer AnswerRequest(const fs::path& root, std::string_view method, std::string_view path, std::string_view target) {
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
    return TextAnswer(MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "Method not allowed\n");
  if (path == VERSION_PATH) {
    const auto latest = FindLatestVersion(root);
    return latest.empty() ? TAnswer{} : TextAnswer(MHD_HTTP_OK, "text/plain", latest);
  }
  if (path == GETFILE_PATH) return AnswerGetFile(root, target);
  return {};
}

MHD_Response* CreateResponse(TAnswer& answer) {
  if (answer.fd < 0) {
    return MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  MHD_Response* response = MHD_create_response_from_fd64(answer.fileSize, answer.fd);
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
  MHD_Response* response = CreateResponse(answer);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  record->answered = true;
  record->status = answer.status;
  record->bytes = answer.fd < 0 ? answer.body.size() : answer.fileSize;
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
  if (error || !fs::is_directory(_root, error)) return "release folder " + _options.root.string() + " is not a folder";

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
