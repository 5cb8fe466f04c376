/*
 * Runs systemctl through sudo to query and start the agent's units, and turns exit statuses into
 * results. The two manager classes hold no logic: they bind an environment, a status record and
 * unit names to the free functions, which do the work. Nothing about the units is remembered
 * between calls, so each query asks systemctl again. The caller keeps ownership of the status
 * record, which the running check changes by clearing its last error. A start goes through the
 * stop ladder first, then the service, then the timer.
 */
#include "plugins/telvar/service_unix.h"

#include <utility>

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"

namespace telvar {

// status is kept as a reference, so it must outlive the manager; env is the manager's own copy.
SystemdServiceManager::SystemdServiceManager(base::Env env, StatusFields& status)
    : env_(std::move(env)), status_(status) {}

base::Result<bool> SystemdServiceManager::isRunning() { return runIsRunning(env_, status_, serviceName, timerName); }
bool SystemdServiceManager::isTelvarAgentExist() { return runIsTelvarAgentExist(env_, serviceName); }
base::Result<void> SystemdServiceManager::startTelvarAgent() { return runStartAgent(env_, serviceName, timerName); }
base::Result<void> SystemdServiceManager::stopTelvarAgent() { return runStopAgent(env_, serviceName, timerName); }

WindowsServiceManager::WindowsServiceManager(base::Env env, StatusFields& status)
    : env_(std::move(env)), status_(status) {}

base::Result<bool> WindowsServiceManager::isRunning() { return runIsRunning(env_, status_, serviceName, ""); }
bool WindowsServiceManager::isTelvarAgentExist() { return runIsTelvarAgentExist(env_, serviceName); }
base::Result<void> WindowsServiceManager::startTelvarAgent() { return runStartAgent(env_, serviceName, ""); }
base::Result<void> WindowsServiceManager::stopTelvarAgent() { return runStopAgent(env_, serviceName, ""); }

std::unique_ptr<telvarService> newSystemdServiceManager(base::Env env, StatusFields& status) {
  return std::make_unique<SystemdServiceManager>(std::move(env), status);
}

std::unique_ptr<telvarService> newWindowsServiceManager(base::Env env, StatusFields& status) {
  return std::make_unique<WindowsServiceManager>(std::move(env), status);
}

base::Result<void> runSystemdCommand(const base::Env& env, const std::string& verb, const std::string& unit) {
  base::Command cmd;
  cmd.program = env.paths.sudo;
  cmd.args = {"-n", env.paths.systemctl, verb, unit};
  base::Outcome out = env.runner->Run(cmd);
  if (!out.ok()) return base::Fail(*out.error);
  return {};
}

base::Result<std::string> getSystemdServiceValue(const base::Env& env, const std::string& unit,
                                                 const std::string& property) {
  base::Command cmd;
  cmd.program = env.paths.sudo;
  cmd.args = {"-n", env.paths.systemctl, "show", "-p", property, unit};
  // Combined capture puts systemctl's error text into the output, so the failure log below can
  // show it.
  cmd.capture = base::Capture::Combined;
  base::Outcome out = env.runner->Run(cmd);
  if (!out.ok()) {
    if (!out.output.empty()) LOGF("{} command failed with output {}", unit, out.output);
    return base::Fail(*out.error);
  }
  // systemd prints "Property=value" on one line.
  std::string text = out.output;
  const std::string key = property + "=";
  // Only the first occurrence goes, so "ActiveState=ActiveState=x" yields "ActiveState=x"; output
  // without the key passes through unchanged.
  if (auto pos = text.find(key); pos != std::string::npos) text.erase(pos, key.size());
  std::string value = base::TrimSpace(text);
  // systemctl can exit with success and still print nothing after the equals sign: "ActiveState="
  // plus a line end trims to an empty string, which counts as a failure here.
  if (value.empty()) return base::Failf("the key {} does not exist", property);
  return value;
}

base::Result<bool> runIsRunning(const base::Env& env, StatusFields& status, const std::string& serviceName,
                                const std::string& timerName) {
  // Both queries always run; only the exit status counts.
  bool serviceActive = runSystemdCommand(env, "is-active", serviceName).has_value();
  bool timerActive = runSystemdCommand(env, "is-active", timerName).has_value();
  if (serviceActive && timerActive) {
    LOGF("agent systemd service is running");
    status.ClearLastError();
    return true;
  }
  if (!serviceActive && !timerActive) {
    LOGF("service {} is not active, agent is stopped", serviceName);
    status.ClearLastError();
    return false;
  }
  // Exactly one flag is true from here on, so an active service means the timer is the unit to
  // name.
  const std::string& inactive = serviceActive ? timerName : serviceName;
  LOGF("in transitive status, service {} is not active", inactive);
  return base::Failf("agent systemd service {} is not running", inactive);
}

bool runIsTelvarAgentExist(const base::Env& env, const std::string& serviceName) {
  // "cat" prints the unit files, so success tells that the unit is installed, not that it runs.
  auto r = runSystemdCommand(env, "cat", serviceName);
  if (!r) {
    LOGF("agent is not exist, err: {}", r.error());
    return false;
  }
  LOGF("agent exists on host");
  return true;
}

base::Result<void> runStartAgent(const base::Env& env, const std::string& serviceName, const std::string& timerName) {
  LOGF("starting agent systemd service, it may take 1 min");
  LOGF("Verifing that the agent is stopped completely before starting");
  // A leftover process of an earlier run would fight the new one; the
  // ladder's outcome is in what it did, not in its result.
  (void)levelToStop(env, serviceName);
  if (auto r = runSystemdCommand(env, "start", serviceName); !r) {
    LOGF("Failed to start systemd service {}", serviceName);
    return r;
  }
  // A failure here leaves the service started; nothing is rolled back.
  if (auto r = runSystemdCommand(env, "start", timerName); !r) {
    LOGF("Failed to start systemd service {}", timerName);
    return r;
  }
  LOGF("Successfully start agent");
  return {};
}

}  // namespace telvar
