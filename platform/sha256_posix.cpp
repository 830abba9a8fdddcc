/*
 * Feeds bytes to one libcrypto digest context, set up at construction and again after each digest,
 * so one hasher serves many streams.
 */
#include <openssl/evp.h>

#include <new>

#include "platform/sha256.h"

// libcrypto picks the machine's fastest SHA-256 (SHA extensions, AVX2).
struct TSha256::TState {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~TState() { EVP_MD_CTX_free(context); }
};

TSha256::TSha256() : state(std::make_unique<TState>()) {
  // A throw here still frees the context: `state` is already built, so its destructor runs.
  if (!state->context || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(state->context, data, size); }

TSha256Digest TSha256::Finish() {
  TSha256Digest digest{};
  EVP_DigestFinal_ex(state->context, digest.data(), nullptr);
  EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr);
  return digest;
}
