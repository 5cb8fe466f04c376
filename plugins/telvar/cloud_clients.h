// The real cloud clients the installer is built with.
#pragma once

#include "plugins/telvar/installer.h"

namespace telvar {

// Reaching the cloud where settings point.
CloudClients productionCloudClients(const base::Settings& settings);

}  // namespace telvar
