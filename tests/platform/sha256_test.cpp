/*
 * Checks SHA-256 hashing against known digests, the reuse of a hasher after Finish, and the
 * parsing of hex text. Digests are compared as lowercase hex from Sha256Hex, so the hashing tests
 * depend on that conversion too.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `chunk` must not be 0, or the loop would never advance. The last piece is cut to what remains:
// 1000000 bytes in chunks of 4096 end with one of 576. Empty input makes no Update call at all.
std::string HexOf(const std::string& bytes, std::size_t chunk) {
  TSha256 hasher;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) hasher.Update(bytes.data() + at, std::min(chunk, bytes.size() - at));
  return Sha256Hex(hasher.Finish());
}

// FIPS 180-2 test vectors, fed whole and in odd-sized chunks: a chunk border
// inside a 64-byte block must not change the digest.
TEST(Sha256Test, KnownDigestsWhateverTheChunks) {
  const struct {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Size plus one feeds the whole message in a single Update and stays above 0 for the empty
    // one.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, c.bytes.size() + 1}) {
      if (chunk == 1 && c.bytes.size() > 1000) continue;
      EXPECT_EQ(HexOf(c.bytes, chunk), c.hex) << c.bytes.size() << " bytes in chunks of " << chunk;
    }
  }
}

TEST(Sha256Test, FinishStartsTheNextDigestAfresh) {
  TSha256 hasher;
  hasher.Update("abc", 3);
  hasher.Finish();
  // This is the digest of the empty message, so nothing of "abc" may remain.
  EXPECT_EQ(Sha256Hex(hasher.Finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, HexReadsBothLetterCasesAndNothingElse) {
  const std::u16string lower = u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::u16string upper;
  for (const char16_t c : lower) upper += (c >= u'a' && c <= u'f') ? char16_t(c - 32) : c;
  ASSERT_TRUE(ParseSha256(lower));
  ASSERT_TRUE(ParseSha256(upper));
  EXPECT_EQ(Sha256Hex(*ParseSha256(upper)), std::string(lower.begin(), lower.end()));

  // The last four have the full 64 units, so only their characters can get them refused.
  const std::u16string refused[] = {u"",
                                    lower.substr(1),
                                    lower + u"0",
                                    u" " + lower.substr(1),
                                    lower.substr(0, 63) + u"g",
                                    lower.substr(0, 63) + u"\uFF10",  // a full-width digit
                                    u"0x" + lower.substr(2)};
  for (const auto& hex : refused) EXPECT_FALSE(ParseSha256(hex)) << std::string(hex.begin(), hex.end());
}

}  // namespace
