#pragma once
// Requests to the update server: HTTP GETs through libcurl's easy interface,
// always with the same few options, over https when config.secure is set.
// Answers are judged by their content; the status line is kept beside it,
// for 503 and 429 (the server cannot serve now) and for the Error lines of
// an answer that failed its check.

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "launcher/transfer/download_sink.h"
#include "launcher/transfer/http_status.h"
#include "platform/text.h"

using TProgressCallback = int (*)(void* data, curl_off_t downloadTotal, curl_off_t downloaded,
                                  curl_off_t uploadTotal, curl_off_t uploaded);

// "http://" (or "https://" when config.secure is set) + host + ":" + port +
// path + value, nothing trimmed. The value
// goes in as it is, except the bytes libcurl would refuse (blanks and control
// characters) or cut off as a fragment ("#"): those are percent-encoded, so a
// version text with a trailing line break still reaches the server, which
// decodes it back to the same text.
Text BuildUrl(const Text& host, const Text& port, const Text& path, const Text& value = u"");

// BuildUrl, and when listedSha256 is a digest (64 hex digits in any case)
// CONTENT_DIGEST_ARGUMENT + its 64 lowercase hex digits behind it. A listed
// text that is no digest keeps the plain URL: no file can match it anyway.
Text BuildContentUrl(const Text& host, const Text& port, const Text& path, const Text& value,
                     std::string_view listedSha256);

// Once, on the main thread, before any other thread uses libcurl.
void InitRequests();

// How long a transfer may take: the probe and a text answer (the version
// text, the document) each have a fixed time in all; a download goes on as
// long as data keeps arriving at the floor's pace.
enum class TTimeLimit { Probe, TextAnswer, WhileDataArrives };

// Whether a cache on the way may answer from its copy, or must ask the
// server again (REVALIDATE_HEADER).
enum class TFreshness { AnyCopy, Revalidate };

// A new handle with every option the launcher sets: verbose output off, the
// large receive buffer, redirects followed up to MAX_REDIRECTS, and the time
// limits of launcher/constants.h; with config.secure, https alone, for the
// request and every redirect (peer and host name verified, as libcurl does
// by default). nullptr when libcurl cannot create one.
CURL* CreateTransferHandle(TTimeLimit limit = TTimeLimit::WhileDataArrives);
void ReleaseTransferHandle(CURL* handle);

// GET into a text sink, on a fresh handle that takes its connection from the
// cache all text requests share (kept alive from one to the next): the body's bytes; "" when nothing arrived. An
// answer larger than MAX_TEXT_ANSWER_BYTES fails the transfer and gives "".
// result, when given, receives the transfer's result code (CURLE_FAILED_INIT
// when no handle could be created).
std::string RequestBody(const Text& url, CURLcode* result = nullptr, TTimeLimit limit = TTimeLimit::WhileDataArrives,
                        TFreshness freshness = TFreshness::AnyCopy);
// A text request's whole outcome: the body as RequestBody gives it, the
// transfer's result, the last answer's status line, and its Retry-After
// header ("" without one).
struct TTextAnswer {
  std::string body;
  CURLcode result = CURLE_FAILED_INIT;
  THttpStatus status;
  std::string retryAfter;
};
TTextAnswer RequestAnswer(const Text& url, TTimeLimit limit = TTimeLimit::WhileDataArrives,
                          TFreshness freshness = TFreshness::AnyCopy);
// RequestBody read one character per byte.
Text RequestText(const Text& url, CURLcode* result = nullptr, TTimeLimit limit = TTimeLimit::WhileDataArrives,
                 TFreshness freshness = TFreshness::AnyCopy);

// GET on an existing handle into the sink's open file (streamed chunk by
// chunk); the progress callback is installed only when given. The sink
// takes the status line of each answer (see TDownloadSink::TakeStatus). A chunk that
// cannot be written, or a body that passes the sink's bound (announced or
// counted), ends the transfer. Without a handle nothing is written and the
// result is CURLE_FAILED_INIT.
CURLcode DownloadToSink(CURL* handle, const Text& url, TDownloadSink& sink, TProgressCallback progress = nullptr,
                        void* progressData = nullptr);
// DownloadToSink in two halves, for a transfer that another loop runs (the
// multi interface): everything set on the handle before it runs, and what
// the ended transfer leaves for the sink.
void PrepareDownload(CURL* handle, const Text& url, TDownloadSink& sink, TProgressCallback progress = nullptr,
                     void* progressData = nullptr);
void FinishDownload(CURL* handle, CURLcode result, TDownloadSink& sink);

// libcurl's description of the probe's result: "No error" when the version
// endpoint at config's host and port answered at all, except with 503 or
// 429: then a text naming the status, and retryAfter (when given) receives
// the answer's Retry-After header ("" without one).
Text ProbeServer(std::string* retryAfter = nullptr);
// The version endpoint's body at serverHost and serverPort, unchanged; ""
// when the transfer did not complete. An answer of 503 or 429 is waited for
// in the retry dialog, on this (the worker's) thread, until another comes.
Text GetLatestVersion();

// The error that the retry dialog shows for an answer of 503 or 429.
Text UnavailableText(const THttpStatus& status);
