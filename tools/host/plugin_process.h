// The plugin as a child process of the host: launched with the handshake
// environment in a process group of its own (so a Ctrl+C at the terminal
// reaches the host, which then stops the plugin in order), its standard
// output read for the handshake line, and its standard error copied to a sink.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::host {

struct LaunchSpec {
  std::vector<std::string> argv;      // program path first
  std::vector<std::string> extraEnv;  // "NAME=value", added to the inherited environment
  // Receives everything the plugin writes after the handshake line and on
  // standard error, a line at a time.
  std::function<void(const std::string&)> output;
};

class PluginProcess {
 public:
  static base::Result<std::unique_ptr<PluginProcess>> Launch(LaunchSpec spec);
  ~PluginProcess();

  pid_t Pid() const { return pid_; }

  // The first line on standard output. Fails when the plugin ends first or
  // the time runs out; what it wrote on standard error is in the sink.
  base::Result<std::string> ReadHandshakeLine(std::chrono::milliseconds timeout);

  // Whether the plugin has ended, without waiting; its exit status then.
  bool Exited(int* status = nullptr);
  // Waits up to timeout for the plugin to end; its wait status text
  // ("exit status 0", "signal 9") or an error when it still runs.
  base::Result<std::string> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

 private:
  PluginProcess() = default;
  void copyLines(int fd);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;  // standard output read past the handshake line
  bool exited_ = false;
  int status_ = 0;
  std::function<void(const std::string&)> output_;
  std::thread errCopier_, outCopier_;
};

}  // namespace telvar::host
