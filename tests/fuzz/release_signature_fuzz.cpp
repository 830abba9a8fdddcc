// The signed-release parsers: minisign signature files, public key lines,
// trusted comment fields and sha256 attribute values.
//
// Mode byte % 4: 0 a signature file, checked against FUZZ_KEY for version 7
// of FUZZ_DOCUMENT; 1 a public key line; 2 a sha256 value; 3 a trusted comment.
// The seeds' signatures were made once with minisign by the key whose public
// half is FUZZ_KEY; its secret half was thrown away.
// Holds: a parsed signature or key written out again parses to the same
// fields; a signature that verifies is by FUZZ_KEY, for version 7, and stops
// verifying when the document changes; a sha256 value parses exactly when it
// is 64 hex digits and reads back as their lowercase form; a comment field
// found is one whole field of the comment.

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "launcher/trust/release_signature.h"
#include "platform/sha256.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* FUZZ_KEY = "RWQD+c/A9P4F7Ja0DzQAro5volFpvTYHlsWp0D41pr4YAiGpy8ecz/ZL";
constexpr std::string_view FUZZ_DOCUMENT = "fuzz document\n";

std::string Base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

template <typename... Parts>
std::string Concat(const Parts&... parts) {
  std::string bytes;
  (bytes.append(reinterpret_cast<const char*>(parts.data()), parts.size()), ...);
  return bytes;
}

void CheckSignatureFile(std::string_view file) {
  const auto key = ParseReleaseKey(FUZZ_KEY);
  Require(key.has_value(), "the fuzz key does not parse");
  const auto parsed = ParseReleaseSignature(file);
  if (parsed) {
    Require(parsed->trustedComment.find('\n') == std::string::npos, "a trusted comment holds a line break");
    const std::string algorithm = parsed->prehashed ? "ED" : "Ed";
    const std::string line = Concat(algorithm, parsed->keyId, parsed->signature);
    const std::string again = "untrusted comment: x\n" +
                              Base64(reinterpret_cast<const unsigned char*>(line.data()), line.size()) +
                              "\ntrusted comment: " + parsed->trustedComment + "\n" +
                              Base64(parsed->globalSignature.data(), parsed->globalSignature.size()) + "\n";
    const auto reparsed = ParseReleaseSignature(again);
    Require(reparsed && reparsed->prehashed == parsed->prehashed && reparsed->keyId == parsed->keyId &&
                reparsed->signature == parsed->signature && reparsed->trustedComment == parsed->trustedComment &&
                reparsed->globalSignature == parsed->globalSignature,
            "a signature file written out again parses differently");
  }
  const TSignatureCheck check = CheckReleaseSignature(FUZZ_DOCUMENT, file, {*key}, "7");
  if (!check.failure.empty()) return;
  Require(parsed && parsed->keyId == key->id, "a signature verified that is not by the fuzz key");
  Require(TrustedCommentField(parsed->trustedComment, "version") == "7", "a signature verified for another version");
  // The timestamp field is digits (it verified), at most 18 of them.
  Require(check.timestamp == std::stoll(*TrustedCommentField(parsed->trustedComment, "timestamp")),
          "the timestamp is not the one in the trusted comment");
  const std::string changed = std::string(FUZZ_DOCUMENT) + "x";
  Require(!CheckReleaseSignature(changed, file, {*key}, "7").failure.empty(),
          "a signature still verifies when the document changed");
}

void CheckKeyLine(std::string_view line) {
  const auto key = ParseReleaseKey(line);
  if (!key) return;
  const std::string bytes = Concat(std::string("Ed"), key->id, key->key);
  const std::string again = Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const auto reparsed = ParseReleaseKey(" \t" + again + "\r\n");
  Require(reparsed && reparsed->id == key->id && reparsed->key == key->key,
          "a key written out again parses differently");
}

void CheckDigest(std::string_view value) {
  const bool hex = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  const auto digest = ParseSha256(FromBytes(value));
  Require(digest.has_value() == hex, "ParseSha256 and 64 hex digits disagree on " + Quote(FromBytes(value)));
  if (!digest) return;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Require(Sha256Hex(*digest) == lower, "a digest does not read back as its lowercase hex");
}

void CheckCommentField(std::string_view comment) {
  for (const char* name : {"version", "timestamp", ""}) {
    const auto value = TrustedCommentField(comment, name);
    if (!value) continue;
    const std::string field = std::string(name) + ":" + *value;
    std::size_t whole = 0;
    for (std::size_t start = 0; start <= comment.size();) {
      const std::size_t end = std::min(comment.find('\t', start), comment.size());
      if (comment.substr(start, end - start) == field) ++whole;
      start = end + 1;
    }
    Require(whole == 1, "field " + field + " is not one whole field of the comment");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TFuzzInput input = SplitMode(data, size);
  switch (input.mode % 4) {
    case 0: CheckSignatureFile(input.rest); break;
    case 1: CheckKeyLine(input.rest); break;
    case 2: CheckDigest(input.rest); break;
    default: CheckCommentField(input.rest); break;
  }
  return 0;
}
