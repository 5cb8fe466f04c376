// Production construction of the controller: the real OS identification,
// service manager, installer and cloud clients.
#include "agent/common/logger/logger.h"
#include "cloudclient/common/http_client.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/cloud_clients.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/package_family.h"

namespace telvar {

base::Result<std::unique_ptr<agent>> newAgent(const Config& config) {
  HostOS host = identifyHostOS(base::SystemFileSystem(), base::DefaultPaths());
  if (!host.family) return base::Failf("unsupported os {} {}", host.name, host.reportedVersion);
  std::unique_ptr<telvarService> serviceManager = newServiceManager(host, base::Env{});

  // Setting up the cloud clients makes several requests: one load of the
  // HTTP machinery for all of them.
  std::shared_ptr<const void> http = cloudclient::HoldHTTP();
  base::Env env;
  auto installer = newTelvarAgentInstaller(host.name, host.version, config, productionCloudClients(env.settings), env);
  if (!installer) {
    LOGF("failed to initialize Telvar agent installer, err: [{}]", installer.error());
    return base::Fail(installer.error());
  }
  return std::make_unique<agent>(config, std::move(serviceManager), std::move(*installer));
}

}  // namespace telvar
