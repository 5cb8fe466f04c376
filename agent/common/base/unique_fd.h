// A file descriptor with one owner, closed when the owner lets go of it, so
// no way out of a function leaks one.
#pragma once

#include <string>
#include <utility>

#include "agent/common/base/error.h"

namespace telvar::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes fd.
  void reset(int fd = -1);
  // Closes now and reports what close(2) says: for a written file the last
  // write error may only show there. Errors read "close <what>: <system
  // text>"; the descriptor is gone either way.
  Result<void> Close(const std::string& what);

 private:
  int fd_ = -1;
};

}  // namespace telvar::base
