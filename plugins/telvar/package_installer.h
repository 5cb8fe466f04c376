// What the controller asks of the installer: the version decision, the
// installed-version checks and the install pass. TelvarAgentInstaller
// implements it; tests of the controller use a fake.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar {

// The four results of the version decision.
struct RemoteAgentInfo {
  std::string bucket;
  std::string packageName;
  std::string fallbackPackageName;
  std::string version;
};

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() = 0;
  virtual bool isTelvarAgentOutdated(const std::string& targetVersion) = 0;
  virtual bool isMultipleVersionInstalled() = 0;
  virtual base::Result<void> uninstallConflictingFipsAndNonFips() = 0;
  // Installs the package of the decision; agentExists: an agent is there
  // already.
  virtual base::Result<void> installTelvarAgent(const RemoteAgentInfo& info, bool agentExists) = 0;
};

}  // namespace telvar
