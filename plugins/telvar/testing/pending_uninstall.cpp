// Fallback for test executables built without the uninstall code.
#include "plugins/telvar/installer.h"

namespace telvar {
base::Result<void> TelvarAgentInstaller::uninstallConflictingFipsAndNonFips() {
  return base::Fail("uninstallConflictingFipsAndNonFips is not part of this build");
}
}  // namespace telvar
