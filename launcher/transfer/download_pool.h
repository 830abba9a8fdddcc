#pragma once
// Up to MAX_DOWNLOAD_CONNECTIONS downloads at once, on the calling thread,
// through libcurl's multi interface. Each connection has a transfer handle
// of its own that is reused for its next file, so a kept-alive connection
// carries file after file.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "launcher/constants.h"
#include "launcher/transfer/download_sink.h"
#include "platform/text.h"

class TDownloadPool {
 public:
  TDownloadPool();
  ~TDownloadPool();  // stops whatever still runs
  TDownloadPool(const TDownloadPool&) = delete;
  TDownloadPool& operator=(const TDownloadPool&) = delete;

  bool HasFreeConnection() const;
  // No transfer running and none ended unreported.
  bool Idle() const;
  // Starts the GET of url into the sink's open file; the sink must stay until
  // the transfer is reported ended or is stopped. tag names the transfer in
  // what Run returns. Needs a free connection. A transfer that cannot be set
  // up ends at once, having written nothing, as a download without a handle.
  void Start(std::size_t tag, const Text& url, TDownloadSink& sink);
  // Moves the transfers on, waiting up to `wait` for one to end, and returns
  // the tags of those that ended since the last call; each one's sink has
  // taken what the transfer left (FinishDownload).
  std::vector<std::size_t> Run(std::chrono::milliseconds wait);
  // Ends every running transfer where it stands; their sinks are the
  // caller's to close.
  void StopAll();

 private:
  struct TConnection {
    CURL* handle = nullptr;
    TDownloadSink* sink = nullptr;  // while a transfer runs
    std::size_t tag = 0;
  };
  void CollectEnded(std::vector<std::size_t>& ended);

  CURLM* _multi;
  std::array<TConnection, MAX_DOWNLOAD_CONNECTIONS> _connections;
  std::vector<std::size_t> _endedUnstarted;
};
