// The real cloud clients the installer is built with.
#pragma once

#include "plugins/telvar/installer.h"

namespace telvar {

// Reaching the cloud where env's settings point, telling time by env's clock.
CloudClients productionCloudClients(const base::Env& env);

}  // namespace telvar
