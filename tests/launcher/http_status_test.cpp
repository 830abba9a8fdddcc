/*
 * Checks how a server's status line is read into a code and a reason, and how that status is then
 * worded for the user and judged as a temporary refusal or not.
 */
#include "launcher/transfer/http_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(HttpStatusTest, ReadsStatusLinesOnly) {
  struct TCase {
    std::string line;
    std::optional<THttpStatus> status;
  };
  const std::vector<TCase> cases = {
      {"HTTP/1.1 404 Not Found\r\n", THttpStatus{404, "Not Found"}},
      {"HTTP/1.0 503 Service Unavailable\r\n", THttpStatus{503, "Service Unavailable"}},
      {"HTTP/2 200 \r\n", THttpStatus{200, ""}},
      {"HTTP/2 429\r\n", THttpStatus{429, ""}},
      {"HTTP/1.1 500 Bad\x01\x1b[31m\r\n", THttpStatus{500, "Bad??[31m"}},
      {"Content-Length: 5\r\n", std::nullopt},
      {"HTTP/1.1 abc Nope\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReadStatusLine(c.line), c.status);
  }
}

TEST(HttpStatusTest, NamesTheStatusAndWhatToDoWhenTheServerCannotServe) {
  EXPECT_EQ(AnsweredLine({404, "Not Found"}), u"The server answered 404 Not Found.");
  EXPECT_EQ(AnsweredLine({200, ""}), u"The server answered 200.");
  EXPECT_EQ(AnsweredLine({503, "Service Unavailable"}),
            u"The server answered 503 Service Unavailable. It cannot serve now; please try again in a few minutes.");
  // The reason is left empty, so the code alone decides; 500 and 502 are server errors too but do
  // not count.
  for (const long code : {429L, 503L}) EXPECT_TRUE(IsUnavailable({code, ""}));
  for (const long code : {0L, 200L, 404L, 500L, 502L}) EXPECT_FALSE(IsUnavailable({code, ""}));
}

}  // namespace
