#pragma once
// Makes every write of this process past a file size fail, as writes fail on
// a full disk, for the object's lifetime. The signal the system sends for such
// a write (SIGXFSZ) is ignored meanwhile, so the write reports EFBIG instead
// of ending the process.

#include <signal.h>
#include <sys/resource.h>

class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes);
  ~TFileSizeLimit();
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit _previousLimit{};
  struct sigaction _previousAction {};
};
