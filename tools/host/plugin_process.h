// The plugin as a child process of the host: launched with the handshake
// environment (by default in a process group of its own, so a Ctrl+C at the
// terminal reaches the host, which then stops the plugin in order), its
// standard output read for the handshake line, and what it writes after
// that and on standard error copied to a sink. Tests launch their plugin
// processes (and the host itself) the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::host {

struct LaunchSpec {
  std::vector<std::string> argv;      // program path first
  std::vector<std::string> extraEnv;  // "NAME=value", added to (or replacing in) the inherited environment
  std::vector<std::string> unsetEnv;  // names taken out of the inherited environment
  bool ownProcessGroup = true;
  // Receives everything the plugin writes after the handshake line and on
  // standard error, a line at a time.
  std::function<void(const std::string&)> output;
  // Keeps everything the plugin writes, byte for byte, for Stdout() and
  // Stderr().
  bool keepOutput = false;
};

class PluginProcess {
 public:
  static base::Result<std::unique_ptr<PluginProcess>> Launch(LaunchSpec spec);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line on standard output. Fails when the plugin ends first or
  // the time runs out; what it wrote on standard error is in the sink.
  base::Result<std::string> ReadHandshakeLine(std::chrono::milliseconds timeout);

  // Whether the plugin has ended, without waiting; its wait status then.
  bool Exited(int* status = nullptr);
  // Waits up to timeout for the plugin to end; its wait status text
  // ("exit status 0", "signal 9") or an error when it still runs.
  base::Result<std::string> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

  // Waits until both output streams have closed (the plugin and whatever
  // inherited them have ended).
  void DrainOutput();
  // With keepOutput: everything written so far on each stream.
  std::string Stdout();
  std::string Stderr();

 private:
  PluginProcess() = default;
  void read(int fd, bool isStdout);
  void line(bool isStdout, std::string text);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::function<void(const std::string&)> output_;
  bool keepOutput_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> handshake_;  // the first line of standard output
  bool handshakeTaken_ = false;
  std::vector<std::string> held_;  // standard output lines after the handshake, until it is taken
  bool stdoutClosed_ = false;
  std::string stdout_, stderr_;
  std::thread outReader_, errReader_;
};

}  // namespace telvar::host
