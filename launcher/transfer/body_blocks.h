#pragma once
// The blocks a download's body passes through on its way to its file. When
// the body is hashed, a long body's blocks are hashed in turn on a worker
// thread while the receiving thread fills the next ones: on a fast link the
// receiving thread is busy all the time, and hashing there would add its
// whole time. A short body (most jars) is hashed on the receiving thread and
// costs no thread.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/constants.h"
#include "platform/sha256.h"

class TBodyBlocks {
 public:
  explicit TBodyBlocks(bool hashed);
  ~TBodyBlocks();
  TBodyBlocks(const TBodyBlocks&) = delete;
  TBodyBlocks& operator=(const TBodyBlocks&) = delete;

  // The block being filled, DOWNLOAD_BLOCK_SIZE bytes.
  char* Current() const { return _blocks[_current].get(); }
  // The current block is full: it is hashed in turn (here, among a body's
  // first DOWNLOAD_BLOCKS_HASHED_INLINE), and another one becomes current
  // once the worker has freed one. Unhashed, the block is simply filled again.
  void Pass();
  // Waits until every passed block is hashed, and ends the worker.
  void Settle();
  // The digest of the passed blocks and the current block's first `filled`
  // bytes; the hashing then starts afresh.
  TSha256Digest Finish(std::size_t filled);
  // Forgets everything: the worker ends without hashing what waits, and the
  // hashing starts afresh.
  void Drop();

 private:
  void Hash();
  void Stop(bool dropping);

  std::array<std::unique_ptr<char[]>, DOWNLOAD_BLOCKS> _blocks;
  std::size_t _current = 0;
  std::size_t _hashedHere = 0;  // blocks of this body hashed on the receiving thread
  std::optional<TSha256> _sha256;  // none when unhashed; the worker's alone while it runs
  std::thread _worker;
  std::mutex _mutex;
  std::condition_variable _work;   // a block passed, or the worker is to stop
  std::condition_variable _freed;  // the worker hashed a block
  // Blocks passed and hashed so far; block n is _blocks[n % DOWNLOAD_BLOCKS].
  std::size_t _passed = 0;
  std::size_t _done = 0;
  bool _stopping = false;
  bool _dropping = false;
};
