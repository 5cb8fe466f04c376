// Plugin mode: serve the plugin protocol to the host agent until it shuts the
// server down.
#pragma once

#include "agent/common/base/env.h"
#include "agent/shared/interface.h"

namespace telvar {

// The name the host's plugin set knows this plugin under.
inline constexpr const char* kPluginSetName = "AgentPlugin";

// Sets TMPDIR to the host's socket directory of env's paths for the whole
// process (commands run later inherit it), then serves with env's handshake
// cookie and makes the socket in env's file system. Returns when serving has
// ended.
void initConnection(shared::CorvanePlugin& plugin, const base::Env& env);

}  // namespace telvar
