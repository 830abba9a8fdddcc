// A fleet's first start at once: CLIENTS library passes against one update
// server on 127.0.0.1, all started together, each making exactly the
// launcher's requests in its order: the probe and the latest version (each
// on a connection of its own), the version document, then every listed
// library, one after the other, on one connection kept for the pass.
//
//   load_bench PORT CLIENTS
//
// Prints one line:
//   load CLIENTS ok ERRORS requests REQUESTS seconds S rps R p50_ms P p99_ms Q max_ms M
// A pass counts as an error when any of its transfers fails, answers with a
// status other than 200, or a library arrives with another size than listed.

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr long TRANSFER_LIMIT_SECONDS = 300;  // bounds the whole run

struct TLibrary {
  std::string name;
  long long size = 0;
  std::string sha256;  // "" when the document lists none
};

enum class TStage { Probe, Latest, Document, Library, Done };

struct TClient {
  TStage stage = TStage::Probe;
  CURL* handle = nullptr;
  std::string text;        // the version text or the document
  long long received = 0;  // bytes of the current transfer
  std::size_t library = 0;
  std::vector<TLibrary> libraries;
  Clock::time_point started;
  Clock::duration took{};
  bool failed = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* client) {
  auto* c = static_cast<TClient*>(client);
  const std::size_t length = size * count;
  if (c->stage != TStage::Library) c->text.append(data, length);
  c->received += static_cast<long long>(length);
  return length;
}

// Libraries of a published document: <lib size="N" sha256="HEX">NAME</lib>
// (the digest may be missing).
std::vector<TLibrary> ReadLibraries(const std::string& document) {
  std::vector<TLibrary> libraries;
  const std::string open = "<lib size=\"";
  const std::string digest = " sha256=\"";
  for (std::size_t at = document.find(open); at != std::string::npos; at = document.find(open, at)) {
    at += open.size();
    const std::size_t quote = document.find("\">", at);
    const std::size_t close = document.find("</lib>", quote);
    if (quote == std::string::npos || close == std::string::npos) break;
    const std::size_t listed = document.find(digest, at);
    const std::string sha256 =
        listed < quote ? document.substr(listed + digest.size(), quote - listed - digest.size()) : "";
    libraries.push_back({document.substr(quote + 2, close - quote - 2), std::atoll(document.c_str() + at), sha256});
  }
  return libraries;
}

CURL* NewHandle(TClient& client, bool ownConnection) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &client);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &client);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, TRANSFER_LIMIT_SECONDS);
  // The launcher makes these three requests on handles of their own.
  if (ownConnection) {
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  }
  return handle;
}

void Start(CURLM* multi, TClient& client, const std::string& base) {
  std::string url = base;
  switch (client.stage) {
    case TStage::Probe:
    case TStage::Latest: url += "/update/version"; break;
    case TStage::Document: url += "/update/getfile?version=" + client.text; break;
    case TStage::Library: {
      // As the launcher asks: by the content when a digest is listed.
      const TLibrary& library = client.libraries[client.library];
      url += "/update/getfile?name=/lib/" + library.name + (library.sha256.empty() ? "" : "&sha256=" + library.sha256);
      break;
    }
    case TStage::Done: return;
  }
  if (!client.handle) client.handle = NewHandle(client, client.stage != TStage::Library);
  if (client.stage != TStage::Document) client.text.clear();
  client.received = 0;
  curl_easy_setopt(client.handle, CURLOPT_URL, url.c_str());
  curl_multi_add_handle(multi, client.handle);
}

void Finish(TClient& client, Clock::time_point now) {
  client.stage = TStage::Done;
  client.took = now - client.started;
  curl_easy_cleanup(client.handle);
  client.handle = nullptr;
}

// The transfer of this client ended with result; decides the next one.
void Next(CURLM* multi, TClient& client, CURLcode result, const std::string& base) {
  long status = 0;
  curl_easy_getinfo(client.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, client.handle);
  const auto now = Clock::now();
  bool ok = result == CURLE_OK && status == 200;
  if (client.stage == TStage::Library) ok = ok && client.received == client.libraries[client.library].size;
  if (!ok) {
    static bool told = false;
    if (!told) {  // the first failure's cause, once
      told = true;
      std::fprintf(stderr, "load_bench: first failure: %s, status %ld, %lld bytes\n", curl_easy_strerror(result),
                   status, client.received);
    }
    client.failed = true;
    Finish(client, now);
    return;
  }
  if (client.stage != TStage::Library) {  // each of the first three on its own handle
    curl_easy_cleanup(client.handle);
    client.handle = nullptr;
  }
  switch (client.stage) {
    case TStage::Probe: client.stage = TStage::Latest; break;
    case TStage::Latest: client.stage = TStage::Document; break;
    case TStage::Document:
      client.libraries = ReadLibraries(client.text);
      if (client.libraries.empty()) {
        client.failed = true;
        Finish(client, now);
        return;
      }
      client.stage = TStage::Library;
      client.library = 0;
      break;
    case TStage::Library:
      if (++client.library == client.libraries.size()) {
        Finish(client, now);
        return;
      }
      break;
    case TStage::Done: return;
  }
  Start(multi, client, base);
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: load_bench PORT CLIENTS\n");
    return 2;
  }
  const std::string base = std::string("http://127.0.0.1:") + argv[1];
  const int count = std::atoi(argv[2]);
  if (count <= 0) return 2;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(count));

  std::vector<TClient> clients(static_cast<std::size_t>(count));
  const auto begin = Clock::now();
  for (auto& client : clients) {
    client.started = begin;
    Start(multi, client, base);
  }
  long long requests = 0;
  const auto deadline = begin + std::chrono::seconds(TRANSFER_LIMIT_SECONDS + 10);
  const auto finished = [&] {
    return std::all_of(clients.begin(), clients.end(), [](const TClient& c) { return c.stage == TStage::Done; });
  };
  // A transfer may end within the perform call that started it: the loop
  // runs until every pass is done, not until nothing is running.
  while (!finished() && Clock::now() < deadline) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      TClient* client = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &client);
      ++requests;
      Next(multi, *client, message->data.result, base);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  int errors = 0;
  std::vector<double> took;
  for (auto& client : clients) {
    if (client.stage != TStage::Done) {  // still running at the deadline
      client.failed = true;
      client.took = Clock::now() - client.started;
      curl_multi_remove_handle(multi, client.handle);
      curl_easy_cleanup(client.handle);
    }
    errors += client.failed ? 1 : 0;
    took.push_back(std::chrono::duration<double, std::milli>(client.took).count());
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) { return took[std::min(took.size() - 1, static_cast<std::size_t>(q * took.size()))]; };
  std::printf("load %d ok %d errors %d requests %lld seconds %.3f rps %.0f p50_ms %.1f p99_ms %.1f max_ms %.1f\n",
              count, count - errors, errors, requests, seconds, static_cast<double>(requests) / seconds, at(0.5),
              at(0.99), took.back());
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return 0;
}
