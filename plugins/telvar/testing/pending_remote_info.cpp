// Fallback for test executables built without the rollout document code.
#include "plugins/telvar/installer.h"

namespace telvar {
base::Result<RemoteAgentInfo> TelvarAgentInstaller::getRemoteTelvarAgentInfoV2() {
  return base::Fail("getRemoteTelvarAgentInfoV2 is not part of this build");
}
}  // namespace telvar
