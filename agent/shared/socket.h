// The unix socket the protocol server listens on.
//
// gRPC binds the socket itself, with the process umask, and silently replaces
// any socket already at the path it is given. So it binds in a private
// directory (mode 0700) instead; the socket gets mode 0770 there and is then
// moved to its published name, which must not exist yet. Nobody else can
// reach the socket before it has its final mode, and nothing at the published
// name is ever replaced.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar::shared {

class SocketPath {
 public:
  // Reserves a unique name starting with "plugin" in dir (a new empty file,
  // removed again) and makes the private directory gRPC binds in.
  static base::Result<SocketPath> Reserve(const std::string& dir);

  SocketPath(SocketPath&& other) noexcept;
  SocketPath& operator=(SocketPath&&) = delete;
  SocketPath(const SocketPath&) = delete;
  ~SocketPath();

  // The published path, as the handshake line gives it.
  const std::string& path() const { return path_; }
  // Where gRPC is to bind: "unix:<private dir>/<name>".
  std::string BindTarget() const;
  // After gRPC has bound: mode 0770, then the move to path().
  base::Result<void> Publish();
  // Deletes the socket file and the private directory. Idempotent.
  void Remove();

 private:
  SocketPath(std::string path, std::string stagingDir) : path_(std::move(path)), stagingDir_(std::move(stagingDir)) {}
  std::string stagingSocket() const;

  std::string path_;
  std::string stagingDir_;
  bool published_ = false;
};

}  // namespace telvar::shared
