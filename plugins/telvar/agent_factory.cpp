// Production construction of the controller: the real OS identification,
// service manager, installer and cloud clients.
#include "agent/common/logger/logger.h"
#include "agent/common/osinfo/osinfo.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/cloud_clients.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/service_unix.h"

namespace telvar {

base::Result<std::unique_ptr<agent>> newAgent(const Config& config) {
  osinfo::NameVersion os = osinfo::GetOsNameVersion();
  std::string version = os.version;
  std::unique_ptr<telvarService> serviceManager;
  if (isSupportedLinuxOS(os.name)) {
    LOGF("in {} {}, use systemd as service manager", os.name, os.version);
    serviceManager = newSystemdServiceManager();
  } else if (familyOf(os.name) == FamilyKind::windows) {
    version = osinfo::GetWindowsOSVersionFallback();
    LOGF("in {} {}, use windows service manager as service manager", os.name, version);
    serviceManager = newWindowsServiceManager();
  } else {
    return base::Failf("unsupported os {} {}", os.name, os.version);
  }

  base::Env env;
  auto installer = newTelvarAgentInstaller(os.name, version, config, productionCloudClients(env.settings), env);
  if (!installer) {
    LOGF("failed to initialize Telvar agent installer, err: [{}]", installer.error());
    return base::Fail(installer.error());
  }
  return std::make_unique<agent>(config, std::move(serviceManager), std::move(*installer));
}

}  // namespace telvar
