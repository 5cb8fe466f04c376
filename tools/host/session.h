// One run of the plugin the way the host agent drives it: launch with the
// handshake environment, read the handshake line, connect over the unix
// socket (plain or with automatic mutual TLS), Start, poll Status at an
// interval printing one line per poll, then Stop and end serving with the
// controller's Shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace telvar::host {

struct SessionOptions {
  std::vector<std::string> pluginArgv;
  std::chrono::milliseconds interval{3000};
  int polls = 0;  // Stop after this many polls; 0 = when interrupted
  bool mtls = false;
  std::string offeredVersions = "1";  // PLUGIN_PROTOCOL_VERSIONS
  std::chrono::milliseconds handshakeTimeout{60000};
  bool probeAgent = true;                              // show the agent's units and version on each line
  std::function<void(const std::string&)> print;       // the host's own lines
  std::function<void(const std::string&)> pluginLine;  // the plugin's output
  // Waits up to the given time; true when the run was interrupted.
  std::function<bool(std::chrono::milliseconds)> interrupted;
};

// The process exit status for the host: 0 when the plugin started, stopped
// and exited cleanly.
int RunSession(const SessionOptions& options);

}  // namespace telvar::host
