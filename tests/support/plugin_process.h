// A plugin process (or the host, or the plugin in CLI mode) under test,
// launched by the host simulator's launcher in the test's own process group:
// its environment set, its standard output read up to the handshake line,
// both streams kept, and its end awaited with a bound.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/plugin_process.h"

namespace telvar::testsupport {

class PluginProcess {
 public:
  // argv[0] is the program path. env entries "NAME=value" replace or add to
  // the inherited environment; unsetNames are removed from it.
  PluginProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::vector<std::string>& unsetNames = {});

  pid_t pid() const { return process_ ? process_->Pid() : -1; }

  // The first line of standard output without its line end; nullopt when
  // standard output ends first or nothing comes within the bound.
  std::optional<std::string> HandshakeLine(int timeoutSeconds = 20);
  // The exit status; -1 when a signal ended it or it outlived the bound (it
  // is killed then).
  int Wait(int timeoutSeconds = 20);
  // True while the process has not ended.
  bool Running();

  // Everything read so far; complete once Wait has returned. A launch that
  // failed says why on Stderr.
  std::string Stdout();
  std::string Stderr();

 private:
  std::unique_ptr<host::PluginProcess> process_;
  std::string launchError_;
};

}  // namespace telvar::testsupport
