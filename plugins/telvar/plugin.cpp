/*
 * Keeps the state the plugin was last told to be in and steers the agent towards it. Start and
 * Stop record that state; Status compares it with the agent, launches or stops the agent as
 * needed, and then reports. The state is guarded by lock_, while the start flag and the message
 * live in the shared StatusFields.
 */
#include "plugins/telvar/plugin.h"

#include <fmt/format.h>

#include "agent/common/control/control.h"
#include "agent/common/logger/logger.h"

namespace telvar {

// Status passes the PluginState cast to int, so these cases depend on the enum's numeric values.
std::string PluginStateText(int state) {
  switch (state) {
    case 0:
      return "notStarted";
    case 1:
      return "running";
    case 2:
      return "stopped";
    case 3:
      return "exited";
    case 4:
      return "unknown";
    default:
      return fmt::format("unknown state: {}", state);
  }
}

std::unique_ptr<TelvarPlugin> NewTelvarPlugin(agent& controller, StatusFields& status) {
  status.startInProgress.store(false);
  status.stopInProgress.store(false);
  return std::unique_ptr<TelvarPlugin>(new TelvarPlugin(controller, status));
}

void TelvarPlugin::setPluginState(PluginState state) {
  base::MutexLock lock(lock_);
  currentState_ = state;
}

PluginState TelvarPlugin::currentStateForTest() {
  base::MutexLock lock(lock_);
  return currentState_;
}

base::Result<bool> TelvarPlugin::Start() {
  LOGF("starting plugin");
  status_.SetLastStatusMessage("starting plugin");
  // A start in progress short-circuits the test, so launchStart is not called a second time.
  if (status_.startInProgress.load() || !agent_.launchStart()) {
    LOGF("ignore start signal received from parent as last start signal hasn't completed");
  } else {
    LOGF("started plugin");
    status_.SetLastStatusMessage("started plugin, but agent has not started yet");
  }
  // Set even when the launch was skipped, so the next Status tries to launch again.
  setPluginState(PluginState::running);
  return true;
}

base::Result<bool> TelvarPlugin::Stop() {
  LOGF("stopping plugin");
  auto stopped = agent_.Stop();
  // A failed stop leaves the state unchanged: if it was running, the next Status launches the
  // agent again.
  if (!stopped) {
    LOGF("failed to stop plugin:{} err:{}", kPluginName, stopped.error());
    return base::Fail(stopped.error());
  }
  LOGF("stopped plugin");
  setPluginState(PluginState::stopped);
  return true;
}

base::Result<shared::StatusReport> TelvarPlugin::Status() {
  LOGF("check plugin status");
  AgentState agentState = agent_.Status();
  PluginState state;
  {
    // The lock covers only the copy, so setPluginState need not wait for the agent calls below.
    base::MutexLock lock(lock_);
    state = currentState_;
  }
  if (state == PluginState::running) {
    LOGF("plugin is running, start agent");
    if (status_.startInProgress.load() || !agent_.launchStart()) {
      LOGF("skip start as last start signal hasn't completed");
    }
  } else if (state == PluginState::stopped && agentState == AgentState::running) {
    // A failure is only logged; the state stays stopped, so a later Status retries while the agent
    // still runs.
    if (!agent_.Stop()) LOGF("failed to stop agent");
  } else {
    LOGF("agent is stopped, do nothing");
  }
  {
    // Read again because a Start or Stop on another thread may have changed the state meanwhile.
    base::MutexLock lock(lock_);
    state = currentState_;
  }
  return shared::StatusReport{
      .name = kPluginName,
      .version = kPluginVersion,
      .status = PluginStateText(static_cast<int>(state)),
      .messages = {status_.Message()},
  };
}

void initAsExecutable(TelvarPlugin& plugin) {
  LOGF("run plugin in CLI Mode");
  auto started = plugin.Start();
  if (!started) LOGF("failed to start plugin {}", started.error());
  LOGF("Press Ctrl+C to exit");
  // Nothing here calls Status, so this mode launches the agent once, without the repeated
  // attempts.
  control::WaitForCtrlC();
  (void)plugin.Stop();
}

}  // namespace telvar
