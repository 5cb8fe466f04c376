// Fallback for test executables built without the install code.
#include "plugins/telvar/installer.h"

namespace telvar {
base::Result<void> TelvarAgentInstaller::installTelvarAgent(const std::string&, const std::string&, bool,
                                                            const std::string&, const std::string&) {
  return base::Fail("installTelvarAgent is not part of this build");
}
}  // namespace telvar
