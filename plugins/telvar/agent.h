// The agent controller: runs one guarded install-and-run pass, stops the
// managed agent and reports its state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/mutex.h"
#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/config.h"
#include "plugins/telvar/package_installer.h"
#include "plugins/telvar/service.h"

namespace telvar {

// The name of the breaker that guards every pass.
inline constexpr const char* kUpdateBreaker = "updateTelvarAgent";

// Process-level effects of the controller; tests replace them.
struct AgentHooks {
  // Arms the process exit (status 0) after the delay.
  std::function<void(base::Duration)> exitAfter;
  std::function<void()> closeLogger;
  // Ends the process at once (the fatal-fault path).
  std::function<void(int)> exitProcess;
  // Points the standard log back at the log file.
  std::function<void()> logToFile;

  // The real ones; the exit timer sleeps on clock.
  static AgentHooks Process(base::Clock& clock);
};

class agent {
 public:
  agent(std::unique_ptr<telvarService> serviceManager, std::unique_ptr<PackageInstaller> installer, base::Clock& clock,
        base::Random& random, StatusFields& status, AgentHooks hooks);

  // One pass; runs in a background task.
  void Start();
  // Stops the agent; takes at least 5 seconds and arms the process exit.
  // From then on no pass starts the agent: a pass still under way leaves it
  // stopped (Stop waits only for a start of the units that is under way).
  base::Result<void> Stop();
  AgentState Status();

  base::Result<void> installAndRunTelvarAgent();
  void runTelvarAgent();

  // Launches Start in a background task unless a pass is already launched
  // and not finished. The claim is taken here, before Start's 4-second pause,
  // so two passes never overlap; it is released when the pass ends.
  bool launchStart();
  bool passLaunched() const { return passClaimed_.load(); }

 private:
  base::Result<void> guardedPass();

  std::unique_ptr<telvarService> serviceManager_;
  std::unique_ptr<PackageInstaller> installer_;
  base::Clock& clock_;
  StatusFields& status_;
  AgentHooks hooks_;
  circuitbreaker::CircuitBreakers circuitBreakers_;
  std::atomic<bool> passClaimed_{false};
  // Raised by Stop for good (the process ends shortly after). Unlike
  // stopInProgress, nothing lowers it while a pass runs.
  std::atomic<bool> stopped_{false};
  // Held while runTelvarAgent starts the units and while Stop raises
  // stopped_, so a start never lands after Stop's stop.
  base::Mutex runMu_;
};

// Identifies the OS, chooses the service manager and builds the installer.
// Fails with "unsupported os %v %v" on an unsupported system.
base::Result<std::unique_ptr<agent>> newAgent(const Config& config, const base::Env& env, StatusFields& status);

}  // namespace telvar
