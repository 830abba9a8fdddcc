#pragma once
// The launcher's trust in a release: with release keys known (config.xml or
// built in), the version document is used only when the server's signature
// of it verifies, names the version asked for, is no older than the release
// this install accepted last, and the document names a digest for every file.
// Without keys nothing is checked here.

#include <libxml/tree.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "launcher/constants.h"
#include "platform/text.h"

struct TReleaseCheck {
  bool signedRelease = false;
  std::int64_t timestamp = 0;
};

// The key texts of config.xml followed by those built into the program
// (builtIn: blank-separated).
std::vector<Text> TrustedReleaseKeys(std::string_view builtIn = BUILT_IN_RELEASE_KEYS);

// With keys: fetches the signature of version and checks the document's
// bytes against it; a refusal ends the program. Without keys: unsigned.
TReleaseCheck VerifyReleaseSignature(const Text& version, std::string_view document);
// For a signed release: every library and the runtime must carry sha256,
// then the release's timestamp becomes the newest accepted one. A refusal
// frees the document and ends the program.
void CompleteReleaseVerification(const TReleaseCheck& check, xmlDocPtr document);

// The newest accepted release's timestamp; 0 when none was recorded.
std::int64_t ReadAcceptedTimestamp();
// Written beside the target and renamed over it, so a killed run leaves the
// old record or the new one. Whether it was written.
bool WriteAcceptedTimestamp(std::int64_t timestamp);
