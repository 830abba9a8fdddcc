#include "tests/support/file_size_limit.h"

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace {

// An rlimit on the file size. The signal the system sends for a write past
// it (SIGXFSZ) is ignored meanwhile, so the write reports EFBIG instead of
// ending the process.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (getrlimit(RLIMIT_FSIZE, &_previousLimit) != 0 || sigaction(SIGXFSZ, &ignore, &_previousAction) != 0)
      throw std::runtime_error("cannot limit the file size");
    rlimit limit = _previousLimit;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      sigaction(SIGXFSZ, &_previousAction, nullptr);
      throw std::runtime_error("cannot limit the file size");
    }
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &_previousLimit);
    sigaction(SIGXFSZ, &_previousAction, nullptr);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit _previousLimit{};
  struct sigaction _previousAction {};
};

}  // namespace

std::shared_ptr<void> LimitFileSize(std::uint64_t bytes) {
  return std::make_shared<TFileSizeLimit>(static_cast<rlim_t>(bytes));
}
