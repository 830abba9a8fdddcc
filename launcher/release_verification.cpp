/*
 * Decides whether a version document may be used, in two stages around its parsing.
 * VerifyReleaseSignature checks the raw bytes against the signature and compares the signing time
 * with the one kept on disk. CompleteReleaseVerification then takes that result and the parsed
 * document, looks for entries without a digest, and only then records the new time. A failure of
 * either stage ends the program through EndUnverified.
 */
#include "launcher/release_verification.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "gui/toolkit.h"
#include "launcher/constants.h"
#include "launcher/ending.h"
#include "launcher/globals.h"
#include "launcher/release_signature.h"
#include "launcher/requests.h"
#include "platform/filesystem.h"

namespace {

[[noreturn]] void EndUnverified(const std::string& failure) {
  logger->LogError(u"Release not verified: " + FromUtf8(failure) + u".");
  Gui().Hide(splashWindow);
  Gui().MessageBox(UNVERIFIED_RELEASE_BOX);
  Quit();
}

// Keys that are not minisign public keys are named in the log and trust nothing.
std::vector<TReleaseKey> ParseTrustedKeys(const std::vector<Text>& texts) {
  std::vector<TReleaseKey> keys;
  for (const Text& text : texts) {
    if (const auto key = ParseReleaseKey(ToUtf8(text))) keys.push_back(*key);
    else logger->LogError(u"Release key is not a minisign public key: " + text);
  }
  return keys;
}

}  // namespace

// Keys from the configuration come first, then the blank-separated words of builtIn. For "K1  K2"
// the first word spans 0 to 2, the search resumes at 2 and finds the next word at 4, so runs of
// blanks yield no empty key.
std::vector<Text> TrustedReleaseKeys(std::string_view builtIn) {
  std::vector<Text> keys = config.releaseKeys;
  std::size_t start = 0;
  while ((start = builtIn.find_first_not_of(' ', start)) != std::string_view::npos) {
    // For the last word find gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(builtIn.find(' ', start), builtIn.size());
    keys.push_back(FromBytes(builtIn.substr(start, end - start)));
    start = end;
  }
  return keys;
}

TReleaseCheck VerifyReleaseSignature(const Text& version, std::string_view document) {
  const std::vector<Text> keyTexts = TrustedReleaseKeys();
  // Only a complete lack of key texts skips the check. A text that does not parse still counts
  // here, so a mistyped key leads to the signature check with fewer keys, not to none at all.
  if (keyTexts.empty()) return {};
  logger->LogInfo(u"Getting version XML signature...");
  const std::string signature = RequestBody(BuildUrl(serverHost, serverPort, SIGNATURE_ENDPOINT, version), nullptr,
                                             TTimeLimit::WhileDataArrives, TFreshness::Revalidate);
  const TSignatureCheck check =
      CheckReleaseSignature(document, signature, ParseTrustedKeys(keyTexts), ToLowBytes(version));
  if (!check.failure.empty()) EndUnverified(check.failure);
  const std::int64_t accepted = ReadAcceptedTimestamp();
  // An equal time passes, because the same release is met again on later runs.
  if (check.timestamp < accepted)
    EndUnverified("the release signed at " + std::to_string(check.timestamp) +
                  " is older than the release accepted before, signed at " + std::to_string(accepted));
  return {true, check.timestamp};
}

void CompleteReleaseVerification(const TReleaseCheck& check, xmlDocPtr document) {
  if (!check.signedRelease) return;
  if (const std::string failure = FindEntryWithoutDigest(xmlDocGetRootElement(document)); !failure.empty()) {
    // EndUnverified does not return, so the document has to be freed before it.
    xmlFreeDoc(document);
    EndUnverified(failure);
  }
  // A record that cannot be written only weakens the next run's rollback
  // check; this release itself is verified.
  if (!WriteAcceptedTimestamp(check.timestamp))
    logger->LogError(u"Failed to record the accepted release in " + ACCEPTED_RELEASE_FILE + u".");
  logger->LogInfo(u"Release signature verified, signed at " + ToText(check.timestamp) + u".");
}

// The leading digits of the file, or 0 when it is missing or starts with anything else.
std::int64_t ReadAcceptedTimestamp() {
  std::ifstream in(ToLowBytes(ACCEPTED_RELEASE_FILE), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::int64_t value = 0;
  for (const char c : text) {
    // The bound leaves room for one more digit: 922337203685477579 * 10 + 9 still fits into 64
    // bits. A longer number keeps the digits read so far.
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool WriteAcceptedTimestamp(std::int64_t timestamp) {
  // Written beside the record and moved over it only when complete, so a failed write leaves the
  // earlier record in place.
  const Text part = ACCEPTED_RELEASE_FILE + PENDING_FILE_SUFFIX;
  std::FILE* file = OpenNewFile(part);
  if (!file) return false;
  // The reader stops at the "\r", so the line end does not disturb the number.
  const std::string text = std::to_string(timestamp) + "\r\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that the file is closed on every path before it is moved or deleted; it
  // also reports buffered bytes that could not be written.
  if (std::fclose(file) != 0 || !written || !MovePath(part, ACCEPTED_RELEASE_FILE)) {
    DeleteFileForced(part);
    return false;
  }
  return true;
}
