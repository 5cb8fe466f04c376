/*
 * Runs the plugin as a gRPC server for the host agent: it sets the temporary directory first,
 * fills in the serve configuration, then blocks in shared::Serve until serving ends.
 */
#include "plugins/telvar/connection.h"

#include <cstdlib>

#include "agent/common/logger/logger.h"
#include "agent/common/logger/plugin_logger.h"
#include "agent/shared/grpc.h"
#include "agent/shared/server.h"

namespace telvar {

void initConnection(shared::CorvanePlugin& plugin, const base::Env& env) {
  LOGF("Run as plugin");
  ::setenv("TMPDIR", env.paths.pluginTmpDir.c_str(), 1);

  shared::ServeConfig config;
  config.handshake.protocolVersion = 1;
  config.handshake.magicCookieKey = "CORVANE_PLUGIN_COOKIE";
  config.handshake.magicCookieValue = env.settings.handshakeCookie;
  config.plugins[kPluginSetName] = std::make_shared<shared::CorvaneGRPCPlugin>(plugin);
  config.logger = logger::GetPluginLogger("telvar");
  // A plain pointer borrowed from env, which must outlive the serving.
  config.files = &*env.files;
  shared::Serve(config);

  LOGF("Run as plugin Serve completed");
}

}  // namespace telvar
