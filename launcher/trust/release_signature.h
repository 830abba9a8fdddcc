#pragma once
// Signed releases: a detached minisign signature (Ed25519) of a version
// document's exact bytes, checked against trusted public keys, and the rule
// that a signed document names a digest for every file it lists. Pure
// checks on bytes, shared by the launcher and the release checker.

#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TReleaseKeyId = std::array<unsigned char, 8>;

// The base64 line of a minisign public key file: "Ed", the key id and the
// Ed25519 public key.
struct TReleaseKey {
  TReleaseKeyId id{};
  std::array<unsigned char, 32> key{};
};

// A minisign signature file: its untrusted comment line, the signature line
// ("Ed" over the bytes, or "ED" over their BLAKE2b-512), the trusted comment
// line, and the global signature over the signature and the trusted comment.
struct TReleaseSignature {
  bool prehashed = false;
  TReleaseKeyId keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;
  std::array<unsigned char, 64> globalSignature{};
};

// Blanks and line breaks around the line are ignored; anything else that is
// not exactly a public key gives none.
std::optional<TReleaseKey> ParseReleaseKey(std::string_view base64Line);
// None unless the text is the four lines of a signature file (a last line
// break and carriage returns before line breaks allowed) with a known algorithm.
std::optional<TReleaseSignature> ParseReleaseSignature(std::string_view file);

// The value of the one tab-separated "name:value" field of a trusted comment
// with that name; none when it is missing or there is more than one.
std::optional<std::string> TrustedCommentField(std::string_view comment, std::string_view name);

// Text from outside, one line long in a log line: control bytes as \xNN.
std::string Printable(std::string_view text);

// The key id as minisign shows it: 16 uppercase hex digits of its
// little-endian number.
std::string KeyIdText(const TReleaseKeyId& id);

struct TSignatureCheck {
  // What failed, in words for a log line; empty when the signature holds.
  std::string failure;
  // The signed timestamp (unix seconds) when it holds.
  std::int64_t timestamp = 0;
};

// Whether signatureFile is a signature of document by one of the keys, with
// an intact trusted comment that names version and a timestamp.
TSignatureCheck CheckReleaseSignature(std::string_view document, std::string_view signatureFile,
                                      const std::vector<TReleaseKey>& keys, std::string_view version);

// The first library entry, or the runtime entry (the first "win64" one), of
// a version document whose sha256 attribute is missing or not 64 hex digits,
// in words ("library a.jar has no valid sha256"); empty when every one has one.
std::string FindEntryWithoutDigest(xmlNodePtr root);
