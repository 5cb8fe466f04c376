// TelvarPlugin: the object the host drives through Start, Stop and Status.
// It keeps the plugin's own state and hands the long-running work to the
// controller in background tasks.
#pragma once

#include <string>

#include "agent/common/base/mutex.h"
#include "agent/shared/interface.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/version.h"

namespace telvar {

enum class PluginState { notStarted = 0, running = 1, stopped = 2, exited = 3, unknown = 4 };
// The state's text; "unknown state: N" for other values.
std::string PluginStateText(int state);

inline constexpr const char* kPluginName = "telvar";
inline constexpr const char* kPluginVersion = TELVAR_VERSION;

class TelvarPlugin : public shared::CorvanePlugin {
 public:
  base::Result<bool> Start() override;
  base::Result<bool> Stop() override;
  base::Result<shared::StatusReport> Status() override;

  PluginState currentStateForTest();

 private:
  friend std::unique_ptr<TelvarPlugin> NewTelvarPlugin(agent& controller, StatusFields& status);
  TelvarPlugin(agent& controller, StatusFields& status) : agent_(controller), status_(status) {}
  void setPluginState(PluginState state);

  agent& agent_;
  StatusFields& status_;
  base::Mutex lock_;
  PluginState currentState_ TELVAR_GUARDED_BY(lock_) = PluginState::notStarted;
};

// Lowers startInProgress and stopInProgress and returns a plugin in state notStarted.
std::unique_ptr<TelvarPlugin> NewTelvarPlugin(agent& controller, StatusFields& status);

// CLI mode: Start, wait for Ctrl+C, Stop.
void initAsExecutable(TelvarPlugin& plugin);

}  // namespace telvar
