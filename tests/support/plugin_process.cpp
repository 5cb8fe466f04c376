/*
 * Turns a launch that may fail into an object that can be asked either way: without a process each
 * call gives a fixed answer, and the launch's error text takes the place of standard error.
 */
#include "tests/support/plugin_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace telvar::testsupport {

PluginProcess::PluginProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::vector<std::string>& unsetNames) {
  auto launched = host::PluginProcess::Launch({.argv = argv,
                                               .extraEnv = env,
                                               .unsetEnv = unsetNames,
                                               .ownProcessGroup = false,
                                               .output = {},
                                               .keepOutput = true});
  if (launched) {
    process_ = std::move(*launched);
  } else {
    launchError_ = launched.error().message();
  }
}

std::optional<std::string> PluginProcess::HandshakeLine(int timeoutSeconds) {
  if (!process_) return std::nullopt;
  auto line = process_->ReadHandshakeLine(std::chrono::seconds(timeoutSeconds));
  if (!line) return std::nullopt;
  return *line;
}

bool PluginProcess::Running() { return process_ && !process_->Exited(); }

int PluginProcess::Wait(int timeoutSeconds) {
  if (!process_) return -1;
  if (!process_->Wait(std::chrono::seconds(timeoutSeconds))) {
    // The second wait is bounded as well, so a process that outlives the bound can add up to five
    // seconds to the call before its output is drained.
    process_->Signal(SIGKILL);
    (void)process_->Wait(std::chrono::seconds(5));
    process_->DrainOutput();
    return -1;
  }
  process_->DrainOutput();
  int status = 0;
  process_->Exited(&status);
  // The status is in the form of waitpid: 0x0300 is an exit with 3, while a plain 9 is an end by
  // SIGKILL and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PluginProcess::Stdout() { return process_ ? process_->Stdout() : ""; }

std::string PluginProcess::Stderr() { return process_ ? process_->Stderr() : launchError_; }

}  // namespace telvar::testsupport
