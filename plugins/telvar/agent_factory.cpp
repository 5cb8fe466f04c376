// Production construction of the controller: the OS identification, service
// manager, installer and cloud clients, all on the seams of one Env.
#include "agent/common/logger/logger.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/cloud_clients.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/package_family.h"

namespace telvar {

base::Result<std::unique_ptr<agent>> newAgent(const Config& config, const base::Env& env, StatusFields& status) {
  HostOS host = identifyHostOS(*env.files, env.paths);
  if (!host.family) return base::Failf("unsupported os {} {}", host.name, host.reportedVersion);
  std::unique_ptr<telvarService> serviceManager = newServiceManager(host, env, status);

  auto installer = newTelvarAgentInstaller(host.name, host.version, config, productionCloudClients(env), env, status);
  if (!installer) {
    LOGF("failed to initialize Telvar agent installer, err: [{}]", installer.error());
    return base::Fail(installer.error());
  }
  return std::make_unique<agent>(std::move(serviceManager), std::move(*installer), *env.clock, *env.random, status,
                                 AgentHooks::Process(*env.clock));
}

}  // namespace telvar
