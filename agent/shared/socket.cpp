/*
 * Binds a socket under a temporary location and gives it its final name only once it is ready. The
 * order is Reserve, bind at BindTarget(), then Publish. stagingDir_ and published_ track what
 * exists on disk, and Remove, which the destructor also runs, deletes just that.
 */
#include "agent/shared/socket.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/base/unique_fd.h"

namespace telvar::shared {

base::Result<SocketPath> SocketPath::Reserve(const std::string& dir) {
  std::string name = dir + "/pluginXXXXXX";
  // mkstemp writes the chosen characters over the six X's in name itself.
  base::UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + dir + "/plugin*", errno));
  fd.reset();
  ::unlink(name.c_str());

  // Beside the final name, so the later rename stays within one directory.
  std::string staging = name + ".bind";
  if (::mkdir(staging.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir " + staging, errno));
  return SocketPath(std::move(name), std::move(staging));
}

SocketPath::SocketPath(SocketPath&& other) noexcept
    : path_(std::move(other.path_)), stagingDir_(std::move(other.stagingDir_)), published_(other.published_) {
  // A moved-from string may keep its text, and the old object's destructor would then delete the
  // new owner's files.
  other.path_.clear();
  other.stagingDir_.clear();
  other.published_ = false;
}

SocketPath::~SocketPath() { Remove(); }

std::string SocketPath::stagingSocket() const { return stagingDir_ + "/s"; }

std::string SocketPath::BindTarget() const { return "unix:" + stagingSocket(); }

base::Result<void> SocketPath::Publish() {
  std::string staged = stagingSocket();
  if (::chmod(staged.c_str(), 0770) != 0) return base::Fail(base::ErrnoError("chmod " + staged, errno));
  // If the name is taken, published_ stays false, so Remove clears the staging directory but
  // leaves the other file alone.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0)
    return base::Fail(base::ErrnoError("rename " + staged + " " + path_, errno));
  published_ = true;
  ::rmdir(stagingDir_.c_str());
  stagingDir_.clear();
  return {};
}

void SocketPath::Remove() {
  if (published_) ::unlink(path_.c_str());
  published_ = false;
  if (!stagingDir_.empty()) {
    ::unlink(stagingSocket().c_str());
    ::rmdir(stagingDir_.c_str());
    stagingDir_.clear();
  }
}

}  // namespace telvar::shared
