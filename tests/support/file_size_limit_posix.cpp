#include "tests/support/file_size_limit.h"

#include <stdexcept>

TFileSizeLimit::TFileSizeLimit(rlim_t bytes) {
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

TFileSizeLimit::~TFileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &_previousLimit);
  sigaction(SIGXFSZ, &_previousAction, nullptr);
}
