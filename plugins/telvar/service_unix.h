// The service managers that control the managed agent's systemd units, and
// the routines behind them: systemd queries, start, and the stop ladder that
// escalates to signalling the service's control group when a stop hangs.
//
// Every command runs through "sudo -n" (where this system keeps sudo) with
// the absolute program paths the sudo policy names (base::Paths), so a
// missing sudo right fails at once instead of prompting. All operating
// system access goes through telvar::base::Env (runner, clock, paths).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/base/duration.h"
#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/service.h"

namespace telvar {

inline constexpr char kAgentServiceName[] = "telvar-agent.service";
inline constexpr char kAgentTimerName[] = "telvar-agent_config_downloader.timer";
inline constexpr char kWindowsAgentServiceName[] = "telvar-agent";

// Deadline of each timed stop command, and the pause between signalling the
// control group and the second stop.
inline constexpr base::Duration kStopDeadline = std::chrono::seconds(30);
inline constexpr base::Duration kStabilizePause = std::chrono::seconds(1);

// Controls the agent's service and timer units on a systemd Linux host.
class SystemdServiceManager : public telvarService {
 public:
  SystemdServiceManager(base::Env env, StatusFields& status);

  base::Result<bool> isRunning() override;
  bool isTelvarAgentExist() override;
  base::Result<void> startTelvarAgent() override;
  base::Result<void> stopTelvarAgent() override;

  const std::string serviceName = kAgentServiceName;
  const std::string timerName = kAgentTimerName;

 private:
  base::Env env_;
  StatusFields& status_;
};

// The Windows variant: the same systemctl commands with no timer unit.
class WindowsServiceManager : public telvarService {
 public:
  WindowsServiceManager(base::Env env, StatusFields& status);

  base::Result<bool> isRunning() override;
  bool isTelvarAgentExist() override;
  base::Result<void> startTelvarAgent() override;
  base::Result<void> stopTelvarAgent() override;

  const std::string serviceName = kWindowsAgentServiceName;

 private:
  base::Env env_;
  StatusFields& status_;
};

std::unique_ptr<telvarService> newSystemdServiceManager(base::Env env, StatusFields& status);
std::unique_ptr<telvarService> newWindowsServiceManager(base::Env env, StatusFields& status);

// "sudo -n /bin/systemctl <verb> <unit>" with the streams discarded; the
// launch failure or the non-zero exit status is the error. No time limit.
base::Result<void> runSystemdCommand(const base::Env& env, const std::string& verb, const std::string& unit);

// The value of one property from "systemctl show -p <property> <unit>".
base::Result<std::string> getSystemdServiceValue(const base::Env& env, const std::string& unit,
                                                 const std::string& property);

// Whether both units are active. Exactly one active is a transitional state
// and gives an error; in the two settled states lastError is cleared.
base::Result<bool> runIsRunning(const base::Env& env, StatusFields& status, const std::string& serviceName,
                                const std::string& timerName);

// Whether the service unit is known to systemd; any failure counts as no.
bool runIsTelvarAgentExist(const base::Env& env, const std::string& serviceName);

// Runs the stop ladder on the service, then starts the service and the timer.
base::Result<void> runStartAgent(const base::Env& env, const std::string& serviceName, const std::string& timerName);

// Stops the timer (a failure ends the stop), then runs the ladder on the service.
base::Result<void> runStopAgent(const base::Env& env, const std::string& serviceName, const std::string& timerName);

// The stop ladder: timed stop; if the unit is not inactive afterwards,
// SIGTERM to its control group, a pause, a second timed stop and, when that
// fails, "systemctl kill". Always succeeds; its effect is what counts.
base::Result<void> levelToStop(const base::Env& env, const std::string& serviceName);

// Runs program with args as the leader of a new process group and waits for
// it. When the timeout passes first, a watcher records the deadline error
// and sends SIGTERM to the whole group; the call then reports that error.
base::Result<void> runSystemdCommandWithTimeout(const base::Env& env, base::Duration timeout,
                                                const std::string& program, const std::vector<std::string>& args);

// The "cgroup.procs" file of a control group under systemd's v1 hierarchy
// when it exists, else under the unified one.
base::Result<std::string> getSystemdCGroupPath(const base::Env& env, const std::string& controlGroup);

// Sends SIGTERM to every process listed in the service's control group
// (ids below 2 are skipped); the processes the plugin may not signal itself
// get it from systemd, through the unit.
base::Result<void> terminateInServiceGroup(const base::Env& env, const std::string& serviceName);

// Hands every process id of the "cgroup.procs" text read from listing to
// each, in order; a line that is not an integer is logged and skipped. Fails
// on a read error or an overlong line.
base::Result<void> forEachListedProcess(std::unique_ptr<base::Reader> listing, const std::function<void(int)>& each);

// Sends signal to pid (a negative pid is a process group) with kill(2); when
// that is refused, to every process of serviceName's unit instead, through
// signalUnitViaSudo: the plugin may signal nothing else as root.
base::Result<void> killSudoPid(const base::Env& env, int pid, int signal, const std::string& serviceName);

// "sudo -n /bin/systemctl kill -s SIG<name> --kill-who=all <service>".
base::Result<void> signalUnitViaSudo(const base::Env& env, const std::string& serviceName, int signal);

}  // namespace telvar
