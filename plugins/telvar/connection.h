// Plugin mode: serve the plugin protocol to the host agent until it shuts the
// server down.
#pragma once

#include "agent/common/base/paths.h"
#include "agent/common/base/settings.h"
#include "agent/shared/interface.h"

namespace telvar {

// The name the host's plugin set knows this plugin under.
inline constexpr const char* kPluginSetName = "AgentPlugin";

// Sets TMPDIR to the host's socket directory for the whole process (commands
// run later inherit it), then serves with the settings' handshake cookie.
// Returns when serving has ended.
void initConnection(shared::CorvanePlugin& plugin, const base::Paths& paths, const base::Settings& settings);

}  // namespace telvar
