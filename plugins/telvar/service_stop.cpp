// The stop ladder, the timed command runner it uses, and the termination of
// the processes left in the service's control group.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/service_unix.h"

namespace telvar {

namespace {

constexpr char kCgroupProcsFile[] = "cgroup.procs";
// Longest line accepted from the process list.
constexpr size_t kMaxProcsLine = 64 * 1024;

// The whole text as a signed decimal integer, no blanks allowed.
base::Result<int> parseProcessId(const std::string& text) {
  auto value = base::ParseInt(text);
  if (!value) return base::Fail(value.error());
  if (*value < INT_MIN || *value > INT_MAX) return base::Failf("parsing {:?}: value out of range", text);
  return static_cast<int>(*value);
}

std::vector<std::string> stopArgs(const base::Env& env, const std::string& serviceName) {
  return {"-n", env.paths.systemctl, "stop", serviceName};
}

// systemd's name of a signal the ladder sends ("SIGTERM"); its number for any
// other. (The C library's own table is newer than the oldest systems the
// plugin runs on.)
std::string signalName(int signal) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == signal) return name;
  }
  return fmt::format("{}", signal);
}

// The unit a timed command acts on: its last argument.
std::string serviceOf(const std::vector<std::string>& args) { return args.empty() ? "" : args.back(); }

}  // namespace

base::Result<void> runStopAgent(const base::Env& env, const std::string& serviceName, const std::string& timerName) {
  LOGF("Stopping the Telvar agent systemd service");
  // The timer would start the agent's downloader again while the service stops.
  if (auto r = runSystemdCommand(env, "stop", timerName); !r) {
    LOGF("Failed to stop systemd service {}", timerName);
    return r;
  }
  (void)levelToStop(env, serviceName);
  LOGF("Successfully stopped the Telvar agent");
  return {};
}

base::Result<void> levelToStop(const base::Env& env, const std::string& serviceName) {
  LOGF("Running the stop command with a timeout");
  if (auto r = runSystemdCommandWithTimeout(env, kStopDeadline, env.paths.sudo, stopArgs(env, serviceName)); !r) {
    LOGF("Failed to stop {}: {}", serviceName, r.error());
  }

  std::string state;
  if (auto v = getSystemdServiceValue(env, serviceName, "ActiveState"); v) {
    state = *v;
  } else {
    LOGF(
        "WARN: Failed to get the system status for {}.  Continuing on under the assumption that the state is not "
        "what we want {}",
        serviceName, v.error());
  }
  LOGF("The service is in the state {}", state);
  if (state == "inactive") {
    LOGF("The service {} has been stopped", serviceName);
    return {};
  }

  // Failed, deactivating or unknown: processes may be left in the group.
  (void)terminateInServiceGroup(env, serviceName);
  LOGF("Sleeping briefly waiting for the service to stablize");
  env.clock->Sleep(kStabilizePause);

  LOGF("Sending a second stop");
  if (auto r = runSystemdCommandWithTimeout(env, kStopDeadline, env.paths.sudo, stopArgs(env, serviceName)); !r) {
    LOGF("Killing the service the {} because the stop command failed: {}", serviceName, r.error());
    if (auto k = runSystemdCommand(env, "kill", serviceName); !k) {
      LOGF("The kill command failed {}, continuing on hopefully", k.error());
    } else {
      LOGF("Successfully killed the service {}", serviceName);
    }
  }
  return {};
}

base::Result<void> runSystemdCommandWithTimeout(const base::Env& env, base::Duration timeout,
                                                const std::string& program, const std::vector<std::string>& args) {
  std::unique_ptr<base::Timer> deadline = env.clock->NewTimer(timeout);
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  // Signalling the group also reaches whatever the command started.
  cmd.newProcessGroup = true;
  auto started = env.runner->Start(cmd);
  if (!started) {
    deadline->Stop();
    return base::Fail(started.error());
  }
  std::unique_ptr<base::Child> child = std::move(*started);
  const int pid = child->Pid();

  // Shared with the watcher, under mu.
  std::mutex mu;
  bool completed = false;
  std::optional<base::Error> interruption;

  std::thread watcher([&] {
    deadline->Wait();
    {
      std::lock_guard lock(mu);
      if (completed) {
        LOGF("The command completed without timeout or cancel");
        return;
      }
      // Recorded before the signal, so the waiting side reports the expiry
      // and not the signal that ended the child.
      interruption = base::Error::Timeout(fmt::format("deadline of {} exceeded", timeout));
      LOGF("The command {} was inerrupted with: {}", program, *interruption);
    }
    LOGF("Killing the process group {}", -pid);
    if (auto r = killSudoPid(env, -pid, SIGTERM, serviceOf(args)); !r)
      LOGF("Failed to kill the process: {}", r.error());
  });

  base::Outcome outcome = child->Wait();
  std::optional<base::Error> error;
  {
    std::lock_guard lock(mu);
    completed = true;
    error = interruption ? interruption : outcome.error;
  }
  if (error) {
    LOGF("Command {} completed with error {}", program, *error);
  } else {
    LOGF("Command {} completed successfully", program);
  }
  // Wakes the watcher; it only logs a line now, so the join is short.
  deadline->Stop();
  watcher.join();
  if (error) return base::Fail(*error);
  return {};
}

base::Result<std::string> getSystemdCGroupPath(const base::Env& env, const std::string& controlGroup) {
  if (controlGroup.empty()) return base::Fail("the cgroup name cannot be empty");
  const std::string& root = env.files->Exists(env.paths.cgroupV1Root) ? env.paths.cgroupV1Root : env.paths.cgroupV2Root;
  std::string path = base::JoinPath({root, controlGroup, kCgroupProcsFile});
  if (!env.files->Exists(path)) {
    return base::Failf("information about the control group '{}' could not be found ", controlGroup);
  }
  return path;
}

base::Result<void> terminateInServiceGroup(const base::Env& env, const std::string& serviceName) {
  LOGF("Checking the TVA control group for running processes");
  auto group = getSystemdServiceValue(env, serviceName, "ControlGroup");
  if (!group) {
    LOGF("Failed to get the control group: {}", group.error());
    return {};
  }
  auto path = getSystemdCGroupPath(env, *group);
  if (!path) {
    LOGF("Failed to get terminate cgroup {}", path.error());
    return base::Fail(path.error());
  }
  LOGF("Checking the cgroup file {} for processes in the group", *path);
  auto listing = env.files->OpenForRead(*path);
  if (!listing) {
    LOGF("Failed to open the cgroup file: {}", listing.error());
    return base::Fail(listing.error());
  }
  // Once systemd has signalled the unit for one process it has signalled
  // them all.
  bool unitSignalled = false;
  return forEachListedProcess(std::move(*listing), [&](int id) {
    // 0 would be the plugin's own process group (a process outside a child
    // namespace reads as 0) and 1 is init.
    if (id < 2) {
      LOGF("Process ID {} is not a process of the service.  Continuing on", id);
      return;
    }
    LOGF("Sending a SIGTERM to {}", id);
    if (env.runner->Kill(id, SIGTERM)) return;
    if (unitSignalled) return;
    unitSignalled = true;
    if (auto r = signalUnitViaSudo(env, serviceName, SIGTERM); !r) LOGF("TERM KILL ON {} Failed: {}", id, r.error());
  });
}

base::Result<void> forEachListedProcess(std::unique_ptr<base::Reader> listing, const std::function<void(int)>& each) {
  // Ids are signalled as they are read.
  base::LineReader reader(std::move(listing), kMaxProcsLine, base::LineReader::LineEnd::notCounted);
  while (true) {
    auto line = reader.Next();
    if (!line) {
      base::Error err = reader.TooLong() ? base::Error("line too long") : line.error();
      LOGF("Failed to processes the PIDs file: {}", err);
      return base::Fail(err);
    }
    if (!*line) return {};
    auto id = parseProcessId(**line);
    if (!id) {
      LOGF("Process ID {} is not an integer.  Continuing on: {}", **line, id.error());
      continue;
    }
    each(*id);
  }
}

base::Result<void> killSudoPid(const base::Env& env, int pid, int signal, const std::string& serviceName) {
  if (env.runner->Kill(pid, signal)) return {};
  return signalUnitViaSudo(env, serviceName, signal);
}

base::Result<void> signalUnitViaSudo(const base::Env& env, const std::string& serviceName, int signal) {
  // Usually the agent runs as another user than the plugin. sudo lets the
  // plugin signal nothing but the processes of the agent's own unit, through
  // systemd ("--kill-who" is the spelling every systemd accepts).
  LOGF("The signal call expectedly failed, sending the signal via sudo.");
  base::Command cmd;
  cmd.program = env.paths.sudo;
  cmd.args = {"-n", env.paths.systemctl, "kill", "-s", signalName(signal), "--kill-who=all", serviceName};
  base::Outcome out = env.runner->Run(cmd);
  if (!out.ok()) return base::Fail(*out.error);
  return {};
}

}  // namespace telvar
