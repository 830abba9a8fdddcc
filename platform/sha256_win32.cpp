#include <windows.h>

#include <bcrypt.h>

#include <new>

#include "platform/sha256.h"

// CNG's SHA-256 (bcrypt.dll, on every Windows): a reusable hash object, so
// finishing one digest readies it for the next.
struct TSha256::TState {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~TState() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

TSha256::TSha256() : state(std::make_unique<TState>()) {
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0,
                                       BCRYPT_HASH_REUSABLE_FLAG)))
    throw std::bad_alloc();
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* data, std::size_t size) {
  // CNG takes at most a ULONG's worth of bytes at a time.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    BCryptHashData(state->hash, const_cast<PUCHAR>(bytes), chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

TSha256Digest TSha256::Finish() {
  TSha256Digest digest{};
  BCryptFinishHash(state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}
