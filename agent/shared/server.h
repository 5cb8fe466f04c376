// The plugin side of the plugin protocol: cookie check, version answer, the
// unix socket (with automatic mutual TLS when the host asks for it), the
// handshake line, and one gRPC server carrying the plugins and the support
// services (health, reflection, broker, controller, standard streams).
#pragma once

#include <memory>

#include "agent/common/base/env.h"
#include "agent/common/logger/plugin_logger.h"
#include "agent/shared/grpc.h"
#include "agent/shared/handshake.h"

namespace telvar::shared {

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  std::shared_ptr<logger::PluginLogger> logger;
  // Where the socket goes: the file system's temporary folder.
  base::Seam<base::FileSystem> files{"files"};
};

// Serves until the host calls the controller's Shutdown, then returns.
//
// Ends the process with status 1 when the cookie is wrong or missing, when
// the standard-stream pipes cannot be made, and when the TLS certificate
// cannot be made. Returns at once, with no handshake line, when no socket can
// be made ("plugin init error" is logged).
void Serve(const ServeConfig& config);

}  // namespace telvar::shared
