#pragma once
// SHA-256 of a byte stream, fed chunk by chunk as the bytes arrive, so a
// download is checked without reading its file a second time. Each system
// hashes with its own fast implementation (libcrypto on Linux, CNG on
// Windows); the hexadecimal form is shared.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

using TSha256Digest = std::array<unsigned char, 32>;

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest of everything fed since the start; the hasher then starts over.
  TSha256Digest Finish();

 private:
  struct TState;
  std::unique_ptr<TState> state;
};

// The digest of the file's bytes, read in large pieces; none when it cannot
// be read whole.
std::optional<TSha256Digest> Sha256OfFile(const Text& path);

// Exactly 64 hexadecimal digits, in either letter case; anything else gives none.
std::optional<TSha256Digest> ParseSha256(std::u16string_view hex);
std::optional<TSha256Digest> ParseSha256(std::string_view hex);
// 64 lowercase hexadecimal digits.
std::string Sha256Hex(const TSha256Digest& digest);
