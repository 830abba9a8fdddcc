#include "launcher/pipeline/version_document.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/pipeline/ending.h"
#include "launcher/globals.h"
#include "launcher/trust/release_verification.h"
#include "launcher/transfer/requests.h"
#include "launcher/report/run_summary.h"
#include "launcher/xml/xml.h"

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Each byte as the character of its code, in UTF-8.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

// The rest of an unusable answer's error lines: where to look, and what came.
void LogUnusableAnswer(const Text& url, const Text& body) {
  logger->LogError(u"Check manually what server returns: " + url);
  logger->LogError(u"Response from server:");
  logger->LogError(body);
}

// status: of an answer that came but is no document (503, 429).
[[noreturn]] void EndWithoutAnswer(const THttpStatus& status = {}) {
  logger->LogError(u"Failed to get version XML content. Maybe server is not running?");
  if (status.code != 0) logger->LogError(AnsweredLine(status));
  Gui().Hide(splashWindow);
  Gui().MessageBox(
      u"Failed to connect to ondaro server. Please try again after a few minutes or contact IT department.");
  Quit();
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

xmlDocPtr GetVersionDocument() {
  const Text version = GetLatestVersion();
  // Without a version there is no document to ask for.
  if (version.empty()) EndWithoutAnswer();
  NoteReleaseVersion(version);
  logger->LogInfo(u"Getting version XML content...");
  const Text url = BuildUrl(serverHost, serverPort, VERSION_DOCUMENT_ENDPOINT, version);
  const TTextAnswer reply = RequestAnswer(url, TTimeLimit::TextAnswer);
  // A server that cannot serve now has sent no document.
  if (reply.result == CURLE_OK && IsUnavailable(reply.status)) EndWithoutAnswer(reply.status);
  const std::string& answer = reply.body;
  if (answer.empty()) EndWithoutAnswer();
  const TReleaseCheck release = VerifyReleaseSignature(version, answer);

  const Text body = FromBytes(answer);
  logger->LogDebug(u"Version XML File:");
  logger->LogDebug(body);
  xmlDocPtr document = ParseVersionBytes(answer);
  if (!document) {
    logger->LogError(u"Failed to parse version XML content or the server does not returned a XML document.");
    LogUnusableAnswer(url, body);
    return nullptr;
  }
  xmlNodePtr root = xmlDocGetRootElement(document);
  if (!root) {
    logger->LogError(u"Failed to get root node from XML parsed document. XML document is empty!");
    LogUnusableAnswer(url, body);
    // Nobody else gets hold of this document, so it is freed here.
    xmlFreeDoc(document);
    return nullptr;
  }
  CompleteReleaseVerification(release, document);
  logger->LogInfo(u"Version file date: " + GetChildText(root, "date"));
  return document;
}

// An ASCII body is its own UTF-8 and goes to the parser as it is.
xmlDocPtr ParseVersionBytes(std::string_view body) {
  if (body.starts_with(BYTE_ORDER_MARK)) body.remove_prefix(BYTE_ORDER_MARK.size());
  const bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return (c & 0x80) == 0; });
  return ascii ? ParseXmlText(body) : ParseXmlText(Latin1ToUtf8(body));
}

std::int64_t ReadByteCount(const Text& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == u'-';
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  // Accumulated towards the sign's side so that the most negative value fits;
  // a count beyond the 64-bit range stops at its limit.
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - u'0';
    if (negative) {
      if (value < (MIN + digit) / 10) return MIN;
      value = value * 10 - digit;
    } else {
      if (value > (MAX - digit) / 10) return MAX;
      value = value * 10 + digit;
    }
  }
  return value;
}
