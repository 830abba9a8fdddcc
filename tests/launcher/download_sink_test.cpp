#include "launcher/transfer/download_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/constants.h"
#include "platform/sha256.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"

namespace {

// The first `size` bytes of a body whose byte i is i % 251: no block holds
// the same bytes as another, so a block hashed twice, skipped or out of turn
// changes the digest.
std::string Body(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Digests of Body(size) computed elsewhere (Python's hashlib).
struct TKnownAnswer {
  std::size_t size;
  const char* sha256;
};
constexpr std::size_t BLOCK = 256 * 1024;
constexpr TKnownAnswer EMPTY{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
constexpr TKnownAnswer ONE_BYTE{1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"};
constexpr TKnownAnswer ONE_BLOCK{BLOCK, "31a1f9dea0169551092d05e8bf4a446228c8c3eb4c9b713c66adcb7fd53c89be"};
constexpr TKnownAnswer ONE_BLOCK_AND_A_BYTE{BLOCK + 1,
                                            "6a102a35ef13d267bf487c1520d82b4ff541787bc8c288ccf98aeebe7686016a"};
// The shortest body whose hashing takes a thread: for one block only.
constexpr TKnownAnswer FIRST_THREADED{17 * BLOCK + 1, "b87660914d12adf28049d7357c87559ecfa48ec488ae487b91597dca939ac691"};
// Seven blocks through the hashing thread: its blocks are all in use, and
// reused, more than once.
constexpr TKnownAnswer THREADED{23 * BLOCK + 12345, "0bb905bbc302be001e1b04db126cf87d328e7087baa9f5cf62c301976b4e801b"};

static_assert(BLOCK == DOWNLOAD_BLOCK_SIZE, "the known answers' sizes are counted in blocks of this size");
static_assert(FIRST_THREADED.size == (DOWNLOAD_BLOCKS_HASHED_INLINE + 1) * BLOCK + 1,
              "one body passes a single block to the hashing thread");
static_assert(THREADED.size > (DOWNLOAD_BLOCKS_HASHED_INLINE + DOWNLOAD_BLOCKS + 2) * BLOCK,
              "another goes through every block of the hashing thread");

class DownloadSinkTest : public ::testing::Test {
 protected:
  TTempFolder folder;
  TCurrentDirGuard inFolder{folder.Path()};

  // Takes the body in chunks of `chunk` bytes (the last one shorter),
  // checking that each is taken whole.
  static void TakeAll(TDownloadSink& sink, const std::string& body, std::size_t chunk) {
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::size_t size = std::min(chunk, body.size() - at);
      ASSERT_EQ(sink.Take(body.data() + at, size), size) << "at " << at;
    }
  }
};

// The digest is that of the body, and the file holds the body, however the
// transfer cuts it into chunks: single bytes, odd sizes, exactly a block, a
// block and one byte, chunks larger than all blocks together, the whole body
// at once.
TEST_F(DownloadSinkTest, DigestAndFileAreTheBodysWhateverTheChunks) {
  const TKnownAnswer bodies[] = {EMPTY, ONE_BYTE, ONE_BLOCK, ONE_BLOCK_AND_A_BYTE, FIRST_THREADED, THREADED};
  const std::size_t chunks[] = {1, 7, 4097, BLOCK, BLOCK + 1, 4 * BLOCK + 3, THREADED.size};
  for (const TKnownAnswer& known : bodies) {
    const std::string body = Body(known.size);
    for (const std::size_t chunk : chunks) {
      SCOPED_TRACE("body of " + std::to_string(known.size) + " bytes, chunks of " + std::to_string(chunk));
      TDownloadSink sink(static_cast<std::int64_t>(known.size), true);
      ASSERT_TRUE(sink.Open(u"download.bin"));
      TakeAll(sink, body, chunk);
      sink.Close();
      EXPECT_EQ(Sha256Hex(sink.Finish()), known.sha256);
      EXPECT_EQ(sink.Received(), static_cast<std::int64_t>(known.size));
      EXPECT_FALSE(sink.Overflowed());
      EXPECT_TRUE(folder.ReadFile("download.bin") == body);
    }
  }
}

// Unhashed, the body reaches the file as well, and the digest is all zero.
TEST_F(DownloadSinkTest, UnhashedSinkWritesTheBodyAndGivesNoDigest) {
  const std::string body = Body(THREADED.size);
  TDownloadSink sink(static_cast<std::int64_t>(body.size()), false);
  ASSERT_TRUE(sink.Open(u"download.bin"));
  TakeAll(sink, body, 4097);
  sink.Close();
  EXPECT_EQ(sink.Finish(), TSha256Digest{});
  EXPECT_TRUE(folder.ReadFile("download.bin") == body);
}

// The bytes a cut download kept are hashed first, read into the blocks as
// if they had arrived (past the blocks hashed inline too), and the rest is
// appended.
TEST_F(DownloadSinkTest, ResumedBodyIsHashedWholeAndAppended) {
  const std::string body = Body(THREADED.size);
  for (const std::size_t kept : {std::size_t{1}, BLOCK, BLOCK + 1, 20 * BLOCK + 5, body.size()}) {
    SCOPED_TRACE("kept " + std::to_string(kept));
    folder.WriteFile("download.bin", body.substr(0, kept));
    TDownloadSink sink(static_cast<std::int64_t>(body.size()), true);
    ASSERT_TRUE(sink.Resume(u"download.bin"));
    EXPECT_EQ(sink.Received(), static_cast<std::int64_t>(kept));
    TakeAll(sink, body.substr(kept), 65536);
    sink.Close();
    EXPECT_EQ(Sha256Hex(sink.Finish()), THREADED.sha256);
    EXPECT_TRUE(folder.ReadFile("download.bin") == body);
  }
}

// A transfer stopped in mid-body, with blocks waiting for the hashing
// thread: whichever way the sink is left, it ends at once, keeps the bytes
// taken in its file, and a new body starts a digest of its own.
TEST_F(DownloadSinkTest, SinkLeftInMidBodyEndsCleanlyWhateverFollows) {
  const std::string body = Body(THREADED.size);
  const std::string part = body.substr(0, 21 * BLOCK + 999);
  const std::string second = Body(ONE_BLOCK_AND_A_BYTE.size);
  {
    SCOPED_TRACE("destroyed without Close or Finish");
    {
      auto sink = std::make_unique<TDownloadSink>(THREADED.size, true);
      ASSERT_TRUE(sink->Open(u"destroyed.bin"));
      TakeAll(*sink, part, 1000);
    }
    EXPECT_TRUE(folder.ReadFile("destroyed.bin") == part);
  }
  {
    SCOPED_TRACE("closed, then destroyed without Finish");
    {
      TDownloadSink sink(THREADED.size, true);
      ASSERT_TRUE(sink.Open(u"closed.bin"));
      TakeAll(sink, part, 1000);
      sink.Close();
    }
    EXPECT_TRUE(folder.ReadFile("closed.bin") == part);
  }
  {
    SCOPED_TRACE("restarted");
    TDownloadSink sink(THREADED.size, true);
    ASSERT_TRUE(sink.Open(u"restarted.bin"));
    TakeAll(sink, part, 1000);
    ASSERT_TRUE(sink.Restart());
    EXPECT_EQ(sink.Received(), 0);
    TakeAll(sink, second, 1000);
    sink.Close();
    EXPECT_EQ(Sha256Hex(sink.Finish()), ONE_BLOCK_AND_A_BYTE.sha256);
    EXPECT_TRUE(folder.ReadFile("restarted.bin") == second);
  }
  {
    SCOPED_TRACE("opened on another file");
    TDownloadSink sink(THREADED.size, true);
    ASSERT_TRUE(sink.Open(u"first.bin"));
    TakeAll(sink, part, 1000);
    ASSERT_TRUE(sink.Open(u"second.bin"));
    TakeAll(sink, second, 1000);
    EXPECT_EQ(Sha256Hex(sink.Finish()), ONE_BLOCK_AND_A_BYTE.sha256);
    sink.Close();
    EXPECT_TRUE(folder.ReadFile("first.bin") == part);
    EXPECT_TRUE(folder.ReadFile("second.bin") == second);
  }
  {
    SCOPED_TRACE("stopped at its bound, then finished twice");
    TDownloadSink sink(static_cast<std::int64_t>(part.size()), true);
    ASSERT_TRUE(sink.Open(u"bounded.bin"));
    TakeAll(sink, part, 1000);
    EXPECT_EQ(sink.Take(body.data() + part.size(), 1), 0u);
    EXPECT_TRUE(sink.Overflowed());
    sink.Close();
    EXPECT_EQ(sink.Finish(), *Sha256OfFile(u"bounded.bin"));
    EXPECT_EQ(Sha256Hex(sink.Finish()), EMPTY.sha256);
    EXPECT_TRUE(folder.ReadFile("bounded.bin") == part);
  }
}

// A full disk: the chunk that cannot be written is refused, and the digest
// stays that of the file, past the blocks hashed inline too.
TEST_F(DownloadSinkTest, DigestIsOfTheFileWhenTheDiskIsFull) {
  const std::string body = Body(THREADED.size);
  for (const std::uint64_t room : {std::uint64_t{BLOCK / 2}, std::uint64_t{20 * BLOCK + 777}}) {
    SCOPED_TRACE("room for " + std::to_string(room));
    TDownloadSink sink(static_cast<std::int64_t>(body.size()), true);
    ASSERT_TRUE(sink.Open(u"download.bin"));
    {
      const std::shared_ptr<void> fullDisk = LimitFileSize(room);
      if (!fullDisk) GTEST_SKIP() << "no limit on file writes here";
      std::size_t at = 0;
      while (at < body.size() && sink.Take(body.data() + at, 4096) == 4096) at += 4096;
      EXPECT_LT(at, body.size());
      sink.Close();
    }
    const std::string written = folder.ReadFile("download.bin");
    EXPECT_LE(written.size(), room);
    EXPECT_TRUE(written == body.substr(0, written.size()));
    EXPECT_EQ(sink.Finish(), *Sha256OfFile(u"download.bin"));
  }
}

}  // namespace
