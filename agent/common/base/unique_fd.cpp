#include "agent/common/base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace telvar::base {

void UniqueFd::reset(int fd) {
  // Not retried on EINTR: the descriptor is released even then, and a retry
  // could close one that another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close(const std::string& what) {
  if (fd_ < 0) return {};
  if (::close(release()) != 0) return Fail(ErrnoError("close " + what, errno));
  return {};
}

}  // namespace telvar::base
