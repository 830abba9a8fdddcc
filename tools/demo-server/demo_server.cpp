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

// A file of the latest version's lib/ or jre/ folder.
TAnswer AnswerReleaseFile(const fs::path& root, const char* folder, const std::string& name) {
  if (!IsPlainFileName(name)) return {};
  const auto latest = FindLatestVersion(root);
  if (latest.empty()) return {};
  return FileAnswer(root, root / latest / folder / name, "application/octet-stream");
}

TAnswer AnswerGetFile(const fs::path& root, std::string_view target, MHD_Connection* connection) {
  // The library reads "+" in a query as a blank, so "a+b.jar" would fetch
  // "a b.jar": such a request names no file that can be told apart.
  if (target.find('+') != std::string_view::npos) return {};
  // Exactly one argument: which file is meant must never depend on an order.
  if (MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, nullptr, nullptr) != 1) return {};
  const auto argument = [connection](const char* key) -> std::optional<std::string> {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  if (const auto version = argument("version")) return AnswerVersionDocument(root, *version);
  if (const auto name = argument("name")) {
    if (!name->starts_with(LIBRARY_PREFIX)) return {};
    return AnswerReleaseFile(root, LIB_FOLDER, name->substr(LIBRARY_PREFIX.size()));
  }
  if (const auto jre = argument("jre")) return AnswerReleaseFile(root, JRE_FOLDER, *jre);
  return {};
}

TAnswer AnswerRequest(const fs::path& root, std::string_view method, std::string_view path, std::string_view target,
                      MHD_Connection* connection) {
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
    return TextAnswer(MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "Method not allowed\n");
  if (path == VERSION_PATH) {
    const auto latest = FindLatestVersion(root);
    return latest.empty() ? TAnswer{} : TextAnswer(MHD_HTTP_OK, "text/plain", latest);
  }
  if (path == GETFILE_PATH) return AnswerGetFile(root, target, connection);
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
  auto answer = AnswerRequest(*static_cast<const fs::path*>(root), method, url, record->target, connection);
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

// Query values are used as received: the launcher sends names unescaped, so
// "%41" in a name means those three characters.
std::size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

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
                             MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr,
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
