#include "launcher/trust/release_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "platform/sha256.h"
#include "platform/text.h"

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view PLAIN_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::size_t ALGORITHM_SIZE = 2;

// Exactly size bytes from standard base64 with padding, the whole text used.
template <std::size_t size>
std::optional<std::array<unsigned char, size>> DecodeBase64(std::string_view text) {
  std::array<unsigned char, size> bytes{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size || end != text.data() + text.size())
    return std::nullopt;
  return bytes;
}

// Lines of the file: "\n" ends a line, every "\r" before it is dropped (as
// minisign drops them, so a trusted comment means the same bytes to both),
// and a last line break ends the file rather than starting an empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The ids of the keys as minisign shows them, comma-separated; "none".
std::string KeyIdList(const std::vector<TReleaseKey>& keys) {
  std::string list;
  for (const TReleaseKey& key : keys) list += (list.empty() ? "" : ", ") + KeyIdText(key.id);
  return list.empty() ? "none" : list;
}

bool Verifies(const std::array<unsigned char, 64>& signature, std::string_view message, const TReleaseKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

std::optional<std::int64_t> ParseTimestamp(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string ElementText(xmlNodePtr element) {
  xmlChar* text = xmlNodeListGetString(element->doc, element->children, 1);
  std::string content = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return content;
}

bool HasDigest(xmlNodePtr entry) {
  xmlChar* value = xmlGetProp(entry, reinterpret_cast<const xmlChar*>("sha256"));
  const bool valid = value && ParseSha256(FromUtf8(reinterpret_cast<const char*>(value)));
  xmlFree(value);
  return valid;
}

xmlNodePtr FindChild(xmlNodePtr node, std::string_view name) {
  for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(child->name)) return child;
  }
  return nullptr;
}

bool IsWindowsRuntime(xmlNodePtr entry) {
  xmlChar* platform = xmlGetProp(entry, reinterpret_cast<const xmlChar*>("platform"));
  const bool windows = platform && std::string_view(reinterpret_cast<const char*>(platform)) == "win64";
  xmlFree(platform);
  return windows;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<TReleaseKey> ParseReleaseKey(std::string_view base64Line) {
  const std::size_t first = base64Line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  base64Line = base64Line.substr(first, base64Line.find_last_not_of(" \t\r\n") + 1 - first);
  const auto bytes = DecodeBase64<ALGORITHM_SIZE + 8 + 32>(base64Line);
  if (!bytes || std::string_view(reinterpret_cast<const char*>(bytes->data()), ALGORITHM_SIZE) != PLAIN_ALGORITHM)
    return std::nullopt;
  TReleaseKey key;
  std::copy_n(bytes->begin() + ALGORITHM_SIZE, key.id.size(), key.id.begin());
  std::copy_n(bytes->begin() + ALGORITHM_SIZE + key.id.size(), key.key.size(), key.key.begin());
  return key;
}

std::optional<TReleaseSignature> ParseReleaseSignature(std::string_view file) {
  const auto lines = SplitLines(file);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
    return std::nullopt;
  const auto signatureLine = DecodeBase64<ALGORITHM_SIZE + 8 + 64>(lines[1]);
  const auto globalSignature = DecodeBase64<64>(lines[3]);
  if (!signatureLine || !globalSignature) return std::nullopt;
  const std::string_view algorithm(reinterpret_cast<const char*>(signatureLine->data()), ALGORITHM_SIZE);
  if (algorithm != PLAIN_ALGORITHM && algorithm != PREHASHED_ALGORITHM) return std::nullopt;

  TReleaseSignature parsed;
  parsed.prehashed = algorithm == PREHASHED_ALGORITHM;
  auto next = signatureLine->begin() + ALGORITHM_SIZE;
  std::copy_n(next, parsed.keyId.size(), parsed.keyId.begin());
  std::copy_n(next + parsed.keyId.size(), parsed.signature.size(), parsed.signature.begin());
  parsed.trustedComment = lines[2].substr(TRUSTED_PREFIX.size());
  parsed.globalSignature = *globalSignature;
  return parsed;
}

std::optional<std::string> TrustedCommentField(std::string_view comment, std::string_view name) {
  std::optional<std::string> value;
  while (true) {
    const std::size_t end = comment.find('\t');
    const std::string_view field = comment.substr(0, end);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      if (value) return std::nullopt;
      value = std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) return value;
    comment.remove_prefix(end + 1);
  }
}

std::string KeyIdText(const TReleaseKeyId& id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += HEX[*byte >> 4];
    text += HEX[*byte & 0xF];
  }
  return text;
}

TSignatureCheck CheckReleaseSignature(std::string_view document, std::string_view signatureFile,
                                      const std::vector<TReleaseKey>& keys, std::string_view version) {
  const std::string what = "the signature of version " + Printable(version);
  if (signatureFile.empty()) return {"the server sent no signature of version " + Printable(version)};
  const auto signature = ParseReleaseSignature(signatureFile);
  if (!signature) return {what + " is not a minisign signature file"};
  if (sodium_init() < 0) return {"the signature cannot be checked: libsodium does not start"};

  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  std::string_view signedBytes = document;
  if (signature->prehashed) {
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(document.data()),
                       document.size(), nullptr, 0);
    signedBytes = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  // The global signature covers the signature and the trusted comment, not
  // the document: a key that verifies it but not the document's signature
  // is the signer's, and the document changed; a key that verifies neither
  // is another key under the same id.
  const std::string global =
      std::string(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size()) +
      signature->trustedComment;
  const TReleaseKey* signer = nullptr;
  bool knownKey = false;
  bool documentVerifies = false;
  bool commentVerifies = false;
  for (const TReleaseKey& key : keys) {
    if (key.id != signature->keyId) continue;
    knownKey = true;
    const bool documentSigned = Verifies(signature->signature, signedBytes, key);
    const bool commentSigned = Verifies(signature->globalSignature, global, key);
    if (documentSigned && commentSigned) {
      signer = &key;
      break;
    }
    documentVerifies |= documentSigned;
    commentVerifies |= commentSigned;
  }
  const std::string keyId = KeyIdText(signature->keyId);
  if (!knownKey)
    return {what + " is made with the key " + keyId + ", which is not a trusted release key (trusted: " +
            KeyIdList(keys) + ")"};
  if (!signer) {
    if (documentVerifies) return {what + " has a trusted comment that does not match its global signature"};
    if (commentVerifies)
      return {what + " does not match the version document: the document was changed after it was signed"};
    return {what + " is made with the key " + keyId + ", but the trusted key with that id does not verify it: " +
            "its text differs from the signing key's (trusted: " + KeyIdList(keys) + ")"};
  }

  const auto signedVersion = TrustedCommentField(signature->trustedComment, "version");
  if (!signedVersion) return {what + " names no single version in its trusted comment"};
  if (*signedVersion != version)
    return {"the server's signature is of version " + Printable(*signedVersion) + ", not of version " +
            Printable(version)};
  const auto timestampText = TrustedCommentField(signature->trustedComment, "timestamp");
  const auto timestamp = timestampText ? ParseTimestamp(*timestampText) : std::nullopt;
  if (!timestamp) return {what + " holds no single timestamp of unix seconds in its trusted comment"};
  return {"", *timestamp};
}

std::string FindEntryWithoutDigest(xmlNodePtr root) {
  if (xmlNodePtr libs = FindChild(root, "libs")) {
    for (xmlNodePtr entry = libs->children; entry; entry = entry->next) {
      if (entry->type == XML_ELEMENT_NODE && !HasDigest(entry))
        return "library " + Printable(ElementText(entry)) + " has no valid sha256";
    }
  }
  if (xmlNodePtr jres = FindChild(root, "jres")) {
    for (xmlNodePtr entry = jres->children; entry; entry = entry->next) {
      if (entry->type != XML_ELEMENT_NODE || !IsWindowsRuntime(entry)) continue;
      if (!HasDigest(entry)) return "Java runtime " + Printable(ElementText(entry)) + " has no valid sha256";
      break;
    }
  }
  return "";
}
