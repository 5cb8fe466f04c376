/*
 * Carries out update passes for the managed agent and stops it or reports on it. A pass runs on a
 * detached thread: Start calls installAndRunTelvarAgent, which sends guardedPass through a circuit
 * breaker and then starts the service with runTelvarAgent. Stop can run while a pass is under way;
 * the two meet through the stop flags and runMu_. Outcomes go to the log and the shared
 * StatusFields.
 */
#include "plugins/telvar/agent.h"

#include <exception>
#include <thread>

#include "agent/common/control/control.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/pass_rules.h"
#include "plugins/telvar/version_info_object.h"

namespace telvar {

// The exitAfter hook keeps a reference to clock, so the clock must outlive the hooks.
AgentHooks AgentHooks::Process(base::Clock& clock) {
  return AgentHooks{
      .exitAfter = [&clock](base::Duration d) { control::ExitAfter(d, clock); },
      .closeLogger = [] { logger::CloseLogger(); },
      .exitProcess = [](int status) { control::ExitProcess(status); },
      .logToFile = [] { logger::SetSink(logger::Sink::File); },
  };
}

agent::agent(std::unique_ptr<telvarService> serviceManager, std::unique_ptr<PackageInstaller> installer,
             base::Clock& clock, base::Random& random, StatusFields& status, AgentHooks hooks)
    : serviceManager_(std::move(serviceManager)),
      installer_(std::move(installer)),
      clock_(clock),
      status_(status),
      hooks_(std::move(hooks)),
      circuitBreakers_(clock, random) {}

bool agent::launchStart() {
  bool expected = false;
  // Testing and claiming are one atomic step, so of two simultaneous callers one launches and the
  // other gets false.
  if (!passClaimed_.compare_exchange_strong(expected, true)) return false;
  // The detached thread keeps using this object, so the agent must outlive the pass.
  std::thread([this] {
    Start();
    passClaimed_.store(false);
  }).detach();
  return true;
}

void agent::Start() {
  hooks_.logToFile();
  // Stop keeps stopInProgress raised for at least 5 seconds, longer than this pause, so the check
  // below still sees a Stop that began meanwhile: raised at second 1, it is lowered at second 6 at
  // the earliest, and the check comes at second 4.
  clock_.Sleep(std::chrono::seconds(4));
  try {
    if (status_.stopInProgress.load()) {
      LOGF("stopping Telvar agent is ongoing. Quit starting installing and running Telvar agent");
      return;
    }
    status_.startInProgress.store(true);
    auto result = installAndRunTelvarAgent();
    if (!result) {
      std::string message = fmt::format("failed to install and run Telvar agent, err: [{}]", result.error());
      LOGF("{}", message);
      status_.SetLastError(base::Error(message));
    } else {
      status_.SetLastStatusMessage("installation completed and running Telvar agent");
      status_.ClearLastError();
    }
    status_.startInProgress.store(false);
  } catch (...) {
    LOGF("fatal error in starting installing and running Telvar agent, panicking: [{}]",
         base::ExceptionText(std::current_exception()));
    // An exception leaving a detached thread would terminate the process, so it ends here, logged
    // and with status 2.
    hooks_.exitProcess(2);
  }
}

// Success means that no change was due or that the install went through; starting the service is
// left to the caller.
base::Result<void> agent::guardedPass() {
  auto info = installer_->getRemoteTelvarAgentInfoV2();
  if (!info) {
    LOGF("not able to get remote Telvar agent info from {}, err: [{}]", kVersionInfoV2ObjectName, info.error());
    return base::Fail(info.error());
  }
  // All three are asked, in this order, whatever the first answers.
  bool exists = serviceManager_->isTelvarAgentExist();
  bool outdated = installer_->isTelvarAgentOutdated(info->version);
  bool multiple = installer_->isMultipleVersionInstalled();
  if (!changeDue({.unitExists = exists, .outdated = outdated, .multiple = multiple})) {
    LOGF("no update for Telvar agent. Skip installation");
    return {};
  }
  (void)serviceManager_->stopTelvarAgent();
  if (exists) {
    // A failure here ends the pass with the agent already told to stop; installAndRunTelvarAgent
    // then starts it again if the service still exists.
    auto removed = installer_->uninstallConflictingFipsAndNonFips();
    if (!removed) {
      LOGF("failed to uninstall the Telvar agent, err: [{}]", removed.error());
      return removed;
    }
  }
  // The installer gets the answer from before the uninstall, not a fresh one.
  auto installed = installer_->installTelvarAgent(*info, exists);
  if (!installed) {
    LOGF("failed to install newest Telvar agent, err: [{}]", installed.error());
    return installed;
  }
  return {};
}

base::Result<void> agent::installAndRunTelvarAgent() {
  LOGF("start installing and running Telvar agent");
  circuitbreaker::CircuitBreaker& breaker = circuitBreakers_.GetDefaultCircuitBreaker(kUpdateBreaker);
  // Only the install part runs inside the breaker; the outcome of starting the service does not
  // reach it.
  base::Result<void> result = breaker.Execute([this] { return guardedPass(); });
  // Asked afresh, since the pass may have added or removed the service.
  bool exists = serviceManager_->isTelvarAgentExist();
  if (!result) {
    if (exists) {
      if (status_.stopInProgress.load()) {
        LOGF("New msg:-stopping Telvar agent is ongoing. Quit running Telvar agent, err:[{}]", result.error());
      } else {
        LOGF("failed to install Telvar agent. Run Telvar agent anyway as it exists, err: [{}]", result.error());
        runTelvarAgent();
      }
    } else {
      LOGF("failed to install Telvar agent, err: [{}]", result.error());
    }
    // The error is returned even when the existing agent was started, so Start still records it as
    // the last error.
    return base::Fail(result.error());
  }
  if (exists) {
    runTelvarAgent();
    LOGF("installation completed and running Telvar agent");
    return {};
  }
  LOGF("failed to have Telvar agent service existing after successful installation");
  return base::Fail("failed to have Telvar agent service existing after successful installation");
}

void agent::runTelvarAgent() {
  LOGF("start running Telvar agent");
  base::MutexLock lock(runMu_);
  if (stopped_.load()) {
    LOGF("the plugin has been stopped. Quit running Telvar agent");
    return;
  }
  auto running = serviceManager_->isRunning();
  // An error from isRunning counts as not running, so a start is attempted.
  if (!running || !*running) {
    auto started = serviceManager_->startTelvarAgent();
    if (!started) {
      LOGF("service manager is not setup correctly. Failed to run Telvar agent, err: [{}]", started.error());
      return;
    }
  }
  LOGF("Telvar agent is running");
}

base::Result<void> agent::Stop() {
  LOGF("stopping Telvar agent");
  status_.stopInProgress.store(true);
  {
    // The lock is released before the service is stopped, so a waiting runTelvarAgent can go on,
    // see stopped_ and quit.
    base::MutexLock lock(runMu_);
    stopped_.store(true);
  }
  base::Result<void> result;
  if (serviceManager_->isTelvarAgentExist()) {
    auto stopped = serviceManager_->stopTelvarAgent();
    if (!stopped) {
      LOGF("service manager is not setup correctly. Failed to stop Telvar agent, err: [{}]", stopped.error());
      result = base::Fail(stopped.error());
    }
  } else {
    LOGF("Telvar agent service is not existing. Skip stopping Telvar agent");
  }
  if (result) LOGF("finish stopping Telvar agent by stopping agent service");
  clock_.Sleep(std::chrono::seconds(5));
  status_.stopInProgress.store(false);
  // Armed even when the stop failed; the caller still gets that error as the result.
  hooks_.exitAfter(std::chrono::seconds(5));
  hooks_.closeLogger();
  return result;
}

// A failed query is reported as stopped, and its error goes to the log only.
AgentState agent::Status() {
  auto running = serviceManager_->isRunning();
  if (!running) {
    LOGF("Telvar agent is in transitive status, mark status as stopped, note: [{}]", running.error());
    return AgentState::stopped;
  }
  if (*running) {
    LOGF("Telvar agent status is running");
    return AgentState::running;
  }
  LOGF("Telvar agent status is stopped");
  return AgentState::stopped;
}

}  // namespace telvar
