/*
 * Parses an answer's status line into a code and a printable reason, and builds the message texts
 * from them. A line that does not fit the pattern gives none, which lets a caller tell status
 * lines from other headers.
 */
#include "launcher/transfer/http_status.h"

namespace {

constexpr long SERVICE_UNAVAILABLE = 503;
constexpr long TOO_MANY_REQUESTS = 429;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<THttpStatus> ReadStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  // Room for the blank and three digits: "HTTP/2 200" has its blank at 6 and just reaches the 10
  // characters needed.
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  const std::string_view digits = line.substr(blank + 1, 3);
  if (!IsDigit(digits[0]) || !IsDigit(digits[1]) || !IsDigit(digits[2])) return std::nullopt;
  THttpStatus status;
  status.code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  std::string_view reason = line.substr(blank + 4);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
  // After the line break is gone, a reason of one blank becomes empty here.
  if (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  // Where char is signed, bytes from 0x80 up are negative; they pass unchanged.
  for (const char c : reason) status.reason += (c >= 0 && c < 0x20) || c == 0x7F ? '?' : c;
  return status;
}

bool IsUnavailable(const THttpStatus& status) {
  return status.code == SERVICE_UNAVAILABLE || status.code == TOO_MANY_REQUESTS;
}

Text StatusText(const THttpStatus& status) {
  Text text = ToText(status.code);
  if (!status.reason.empty()) text += u" " + FromBytes(status.reason);
  return text;
}

Text AnsweredLine(const THttpStatus& status) {
  Text line = u"The server answered " + StatusText(status) + u".";
  if (IsUnavailable(status)) line += u" It cannot serve now; please try again in a few minutes.";
  return line;
}
