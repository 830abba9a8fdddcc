#include "launcher/trust/release_verification.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/pipeline/ending.h"
#include "launcher/globals.h"
#include "launcher/trust/release_signature.h"
#include "launcher/transfer/requests.h"
#include "platform/filesystem.h"

namespace {

// 9999-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_DATED_SECOND = 253402300799;

[[noreturn]] void EndUnverified(const std::string& failure) {
  logger->LogError(u"Release not verified: " + FromUtf8(failure) + u".");
  Gui().Hide(splashWindow);
  Gui().MessageBox(UNVERIFIED_RELEASE_BOX);
  Quit();
}

// Keys that are not minisign public keys are named in the log, on one line
// whatever breaks they hold, and trust nothing.
std::vector<TReleaseKey> ParseTrustedKeys(const std::vector<Text>& texts) {
  std::vector<TReleaseKey> keys;
  for (const Text& text : texts) {
    if (const auto key = ParseReleaseKey(ToUtf8(text))) keys.push_back(*key);
    else logger->LogError(u"Release key is not a minisign public key: " + FromUtf8(Printable(ToUtf8(text))));
  }
  return keys;
}

// Unix seconds with their UTC date: "1797564004 (2026-12-18 03:20:04 UTC)".
// Past year 9999 (no signature's honest time) the number stands alone.
std::string SignedAtText(std::int64_t timestamp) {
  using namespace std::chrono;
  const std::string number = std::to_string(timestamp);
  if (timestamp < 0 || timestamp > LAST_DATED_SECOND) return number;
  const sys_seconds time{seconds{timestamp}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, " (%04d-%02u-%02u %02d:%02d:%02d UTC)", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return number + text;
}

std::int64_t UnixTimeNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A record from the future was written before such releases were refused;
// kept, it would refuse every release until its time. It counts as none.
std::int64_t UsableAcceptedTimestamp(std::int64_t now) {
  const std::int64_t accepted = ReadAcceptedTimestamp();
  if (accepted <= now + MAX_SIGNED_AHEAD_SECONDS) return accepted;
  logger->LogError(u"The accepted release in " + ACCEPTED_RELEASE_FILE + u" is signed at " +
                   FromUtf8(SignedAtText(accepted)) +
                   u", more than a day after this computer's clock; the record is not used.");
  return 0;
}

// What the transfer of the signature says when it brought no signature
// file; empty when its body is for the signature check to judge.
std::string SignatureAnswerFailure(const TTextAnswer& answer, const Text& version) {
  const std::string what = "the signature of version " + Printable(ToLowBytes(version));
  // The text sink refuses a body past its bound, and only then.
  if (answer.result == CURLE_WRITE_ERROR)
    return "the server's answer for " + what + " is larger than " + std::to_string(MAX_TEXT_ANSWER_BYTES) +
           " bytes, so it is no signature file";
  if (answer.result != CURLE_OK)
    return what + " could not be fetched: " + curl_easy_strerror(answer.result);
  if (answer.status.code != HTTP_OK && !ParseReleaseSignature(answer.body))
    return "the server has no signature of version " + Printable(ToLowBytes(version)) + ": it answered HTTP status " +
           std::to_string(answer.status.code);
  return "";
}

}  // namespace

std::vector<Text> TrustedReleaseKeys(std::string_view builtIn) {
  std::vector<Text> keys = config.releaseKeys;
  std::size_t start = 0;
  while ((start = builtIn.find_first_not_of(' ', start)) != std::string_view::npos) {
    const std::size_t end = std::min(builtIn.find(' ', start), builtIn.size());
    keys.push_back(FromBytes(builtIn.substr(start, end - start)));
    start = end;
  }
  return keys;
}

TReleaseCheck VerifyReleaseSignature(const Text& version, std::string_view document) {
  const std::vector<Text> keyTexts = TrustedReleaseKeys();
  if (keyTexts.empty()) return {};
  logger->LogInfo(u"Getting version XML signature...");
  const TTextAnswer answer =
      RequestAnswer(BuildUrl(serverHost, serverPort, SIGNATURE_ENDPOINT, version), TTimeLimit::TextAnswer,
                    TFreshness::Revalidate);
  if (const std::string failure = SignatureAnswerFailure(answer, version); !failure.empty()) EndUnverified(failure);
  const TSignatureCheck check =
      CheckReleaseSignature(document, answer.body, ParseTrustedKeys(keyTexts), ToLowBytes(version));
  if (!check.failure.empty()) EndUnverified(check.failure);
  const std::int64_t now = UnixTimeNow();
  if (check.timestamp > now + MAX_SIGNED_AHEAD_SECONDS)
    EndUnverified("the release is signed at " + SignedAtText(check.timestamp) +
                  ", more than a day after this computer's clock (" + SignedAtText(now) +
                  "); the clock of the signing machine or of this computer is wrong");
  const std::int64_t accepted = UsableAcceptedTimestamp(now);
  if (check.timestamp < accepted)
    EndUnverified("the release signed at " + SignedAtText(check.timestamp) +
                  " is older than the release accepted before, signed at " + SignedAtText(accepted));
  return {true, check.timestamp};
}

void CompleteReleaseVerification(const TReleaseCheck& check, xmlDocPtr document) {
  if (!check.signedRelease) return;
  if (const std::string failure = FindEntryWithoutDigest(xmlDocGetRootElement(document)); !failure.empty()) {
    xmlFreeDoc(document);
    EndUnverified(failure);
  }
  // A record that cannot be written only weakens the next run's rollback
  // check; this release itself is verified.
  if (!WriteAcceptedTimestamp(check.timestamp))
    logger->LogError(u"Failed to record the accepted release in " + ACCEPTED_RELEASE_FILE + u".");
  logger->LogInfo(u"Release signature verified, signed at " + FromUtf8(SignedAtText(check.timestamp)) + u".");
}

std::int64_t ReadAcceptedTimestamp() {
  // Anything but a small regular file there is no record.
  const std::string text = ReadFileUpTo(ACCEPTED_RELEASE_FILE, MAX_ACCEPTED_RELEASE_BYTES).value_or("");
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool WriteAcceptedTimestamp(std::int64_t timestamp) {
  const Text part = ACCEPTED_RELEASE_FILE + PENDING_FILE_SUFFIX;
  std::FILE* file = OpenNewFile(part);
  if (!file) return false;
  const std::string text = std::to_string(timestamp) + "\r\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written || !MovePath(part, ACCEPTED_RELEASE_FILE)) {
    DeleteFileForced(part);
    return false;
  }
  return true;
}
