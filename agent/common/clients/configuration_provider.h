// Where the plugin's cloud credentials come from, decided by the `dev` and
// `qelm-config` command-line settings:
//
//   dev  qelm-config  provider
//   set  empty        the default chain (home-folder files, then variables)
//   set  a path       that configuration file, profile DEFAULT
//   -    a path       that configuration file, profile DEFAULT
//   -    empty        the instance itself (instance principal), with the
//                     metadata trust anchors
#pragma once

#include <memory>

#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "cloudclient/common/configuration.h"

namespace telvar::clients {

// Only the instance-principal set-up can fail here; its error is logged on
// a line of its own and returned. File providers report a missing or broken
// file on the first question put to them. The instance itself is reached
// through the metadata service at env.settings.imdsBaseUrl, telling the time
// by env's clock.
base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> GetConfigurationProvider(const base::Env& env);

}  // namespace telvar::clients
