// The real cloud clients the installer is built with.
#pragma once

#include "plugins/telvar/installer.h"

namespace telvar {

CloudClients productionCloudClients();

}  // namespace telvar
