#pragma once
// What an answer's status line said. The launcher judges answers by their
// content, with two exceptions: 503 and 429 say the server cannot serve now,
// and a check that fails names the status the answer came with.

#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

struct THttpStatus {
  long code = 0;  // 0: no answer came
  std::string reason;
  bool operator==(const THttpStatus&) const = default;
};

// A status line ("HTTP/1.1 404 Not Found") as libcurl hands header lines
// over, line break included; none for any other header line. Control
// characters of the reason become "?", so that it stays one log line.
std::optional<THttpStatus> ReadStatusLine(std::string_view line);

// 503 (Service Unavailable) and 429 (Too Many Requests): whatever the body
// holds, it is not what was asked for.
bool IsUnavailable(const THttpStatus& status);

// "503 Service Unavailable", or the code alone when the answer gave no reason.
Text StatusText(const THttpStatus& status);

// The Error line after a step's own line when its answer failed a check:
// "The server answered 404 Not Found.", with what to do for 503 and 429.
Text AnsweredLine(const THttpStatus& status);
