/*
 * Runs several downloads at once on the calling thread through one libcurl multi handle. Start
 * ties a free connection's handle to a sink, and Run moves the transfers on and returns the tags
 * of those that ended. A set sink is what marks a connection busy; its handle outlives the
 * transfer and serves the next one. A start that fails is queued in _endedUnstarted, so the caller
 * learns of it from Run too.
 */
#include "launcher/transfer/download_pool.h"

#include <algorithm>

#include "launcher/transfer/requests.h"

TDownloadPool::TDownloadPool() : _multi(curl_multi_init()) {
  if (!_multi) return;
  curl_multi_setopt(_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, MAX_DOWNLOAD_CONNECTIONS);
  curl_multi_setopt(_multi, CURLMOPT_MAX_HOST_CONNECTIONS, MAX_DOWNLOAD_CONNECTIONS);
}

TDownloadPool::~TDownloadPool() {
  StopAll();
  for (TConnection& connection : _connections) {
    if (connection.handle) ReleaseTransferHandle(connection.handle);
  }
  if (_multi) curl_multi_cleanup(_multi);
}

bool TDownloadPool::HasFreeConnection() const {
  return std::any_of(_connections.begin(), _connections.end(), [](const TConnection& c) { return !c.sink; });
}

bool TDownloadPool::Idle() const {
  // A failed start counts until Run has reported its tag, so a loop that ends on Idle misses none.
  return _endedUnstarted.empty() &&
         std::none_of(_connections.begin(), _connections.end(), [](const TConnection& c) { return c.sink; });
}

void TDownloadPool::Start(std::size_t tag, const Text& url, TDownloadSink& sink) {
  const auto free = std::find_if(_connections.begin(), _connections.end(), [](const TConnection& c) { return !c.sink; });
  if (free == _connections.end() || !_multi) {
    _endedUnstarted.push_back(tag);
    return;
  }
  if (!free->handle) free->handle = CreateTransferHandle();
  if (!free->handle) {
    _endedUnstarted.push_back(tag);
    return;
  }
  PrepareDownload(free->handle, url, sink);
  if (curl_multi_add_handle(_multi, free->handle) != CURLM_OK) {
    _endedUnstarted.push_back(tag);
    return;
  }
  // Set only once libcurl has accepted the handle: after a failed add the connection stays free
  // and keeps its handle for a later Start.
  free->sink = &sink;
  free->tag = tag;
}

std::vector<std::size_t> TDownloadPool::Run(std::chrono::milliseconds wait) {
  std::vector<std::size_t> ended;
  ended.swap(_endedUnstarted);
  if (!_multi) return ended;
  int running = 0;
  curl_multi_perform(_multi, &running);
  CollectEnded(ended);
  // Waits only with nothing to report. The poll also returns on socket activity, so the result can
  // be empty before the wait is over.
  if (ended.empty() && running > 0 && wait.count() > 0) {
    curl_multi_poll(_multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(_multi, &running);
    CollectEnded(ended);
  }
  return ended;
}

void TDownloadPool::CollectEnded(std::vector<std::size_t>& ended) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message belongs to the handle: read it before the handle leaves.
    CURL* const handle = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto connection = std::find_if(_connections.begin(), _connections.end(),
                                         [handle](const TConnection& c) { return c.handle == handle; });
    // Start may add this same handle again, which libcurl refuses while it is still in the multi
    // handle.
    curl_multi_remove_handle(_multi, handle);
    if (connection == _connections.end() || !connection->sink) continue;
    FinishDownload(handle, result, *connection->sink);
    connection->sink = nullptr;
    ended.push_back(connection->tag);
  }
}

void TDownloadPool::StopAll() {
  for (TConnection& connection : _connections) {
    if (!connection.sink) continue;
    curl_multi_remove_handle(_multi, connection.handle);
    connection.sink = nullptr;
  }
  // Failed starts not yet reported are forgotten as well, so the pool is idle afterwards.
  _endedUnstarted.clear();
}
