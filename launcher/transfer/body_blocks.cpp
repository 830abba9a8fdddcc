#include "launcher/transfer/body_blocks.h"

#include <exception>

TBodyBlocks::TBodyBlocks(bool hashed) {
  _blocks[0] = std::make_unique<char[]>(DOWNLOAD_BLOCK_SIZE);
  if (hashed) _sha256.emplace();
}

TBodyBlocks::~TBodyBlocks() { Drop(); }

void TBodyBlocks::Pass() {
  if (!_sha256) return;
  if (!_worker.joinable()) {
    // A body's first blocks are hashed here: starting and ending a thread
    // cost about as much as the hashing it could overlap in a body of a few
    // blocks (measured with 1 MiB jars), so only a long body gains by it.
    bool here = ++_hashedHere <= DOWNLOAD_BLOCKS_HASHED_INLINE;
    // Pass runs inside libcurl's write callback, which no exception may
    // cross: the blocks are all made here, with the thread, and without
    // memory or a thread the body is hashed here, as its first blocks are.
    if (!here) {
      try {
        for (auto& block : _blocks) {
          if (!block) block = std::make_unique<char[]>(DOWNLOAD_BLOCK_SIZE);
        }
        _worker = std::thread(&TBodyBlocks::Hash, this);
      } catch (const std::exception&) {
        here = true;
      }
    }
    if (here) {
      _sha256->Update(Current(), DOWNLOAD_BLOCK_SIZE);
      return;
    }
  }
  std::unique_lock lock(_mutex);
  ++_passed;
  _work.notify_one();
  // The next block in turn is free once fewer than all blocks wait.
  _freed.wait(lock, [&] { return _passed - _done < DOWNLOAD_BLOCKS; });
  lock.unlock();
  _current = _passed % DOWNLOAD_BLOCKS;
}

void TBodyBlocks::Hash() {
  std::unique_lock lock(_mutex);
  for (;;) {
    _work.wait(lock, [&] { return _done < _passed || _stopping; });
    if (_dropping || _done == _passed) return;
    const char* block = _blocks[_done % DOWNLOAD_BLOCKS].get();
    lock.unlock();
    _sha256->Update(block, DOWNLOAD_BLOCK_SIZE);
    lock.lock();
    ++_done;
    _freed.notify_one();
  }
}

void TBodyBlocks::Stop(bool dropping) {
  if (_worker.joinable()) {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
      _dropping = dropping;
    }
    _work.notify_one();
    _worker.join();
  }
  _stopping = _dropping = false;
}

void TBodyBlocks::Settle() { Stop(false); }

TSha256Digest TBodyBlocks::Finish(std::size_t filled) {
  Settle();
  if (!_sha256) return {};
  _sha256->Update(Current(), filled);
  _passed = _done = _hashedHere = 0;
  _current = 0;
  return _sha256->Finish();
}

void TBodyBlocks::Drop() {
  Stop(true);
  if (_sha256) _sha256->Finish();
  _passed = _done = _hashedHere = 0;
  _current = 0;
}
