// While serving, an interrupt (Ctrl+C in the host's terminal reaches the whole
// process group) must not end the plugin: the host decides when it ends.
#pragma once

#include <memory>

#include "agent/common/logger/plugin_logger.h"

namespace telvar::shared {

// From now on SIGINT is caught and ignored; each one is logged at trace level
// with its running count. Only the first call has an effect.
void IgnoreInterrupts(std::shared_ptr<logger::PluginLogger> log);

}  // namespace telvar::shared
