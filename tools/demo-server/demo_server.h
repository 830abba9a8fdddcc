#pragma once
// The demo update server: serves a release folder through the launcher's
// four endpoints over HTTP (libmicrohttpd), and logs each request on one
// line to standard output.

#include <cstdint>
#include <filesystem>
#include <string>

struct MHD_Daemon;

struct TServerOptions {
  std::filesystem::path root;
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: a free port
};

class TDemoServer {
 public:
  explicit TDemoServer(TServerOptions options);
  ~TDemoServer();
  TDemoServer(const TDemoServer&) = delete;
  TDemoServer& operator=(const TDemoServer&) = delete;

  // Result: "" when listening, else the reason it is not.
  std::string Start();
  std::uint16_t Port() const;
  // "ADDR:PORT", with IPv6 addresses in brackets.
  std::string Endpoint() const;
  void Stop();

  const std::filesystem::path& Root() const { return _root; }

 private:
  TServerOptions _options;
  std::filesystem::path _root;  // canonical, set by Start
  MHD_Daemon* _daemon = nullptr;
};
