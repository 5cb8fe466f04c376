// A folder for tools/sandbox/telvar-sandbox and what tests read back from it:
// the commands the stubs recorded, the plugin's log, the working folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace telvar::testsupport {

class Sandbox {
 public:
  // trustKey: the public key that signs the local cloud's packages.
  explicit Sandbox(std::string trustKey) : trustKey_(std::move(trustKey)) {}

  // Why commands cannot run in a sandbox here, or nullopt when they can.
  static std::optional<std::string> Unavailable();

  // The plugin's install helper as built, which the sandbox runs in place
  // of the packaged one.
  static std::string InstallHelper();

  // The argument vector that runs command in the sandbox with the extra
  // telvar-sandbox options (delays 0s and 1s).
  std::vector<std::string> Wrap(const std::vector<std::string>& command,
                                const std::vector<std::string>& options = {}) const;

  const std::string& dir() const { return dir_.path(); }
  // Every command the stubs ran, one line each.
  std::string Calls() const { return dir_.Read("state/calls.log"); }
  std::string Log() const { return dir_.Read("log/telvar.log"); }
  // The log's lines without their time stamp and source position.
  std::vector<std::string> LogMessages() const;
  // Writes DIR/state/faults/name, which the stubs read.
  void SetFault(const std::string& name, const std::string& value) const;

  // Names in the plugin's working folder as process pid sees it (through
  // its mount namespace, so tmpfs and read-only mounts count).
  static std::vector<std::string> WorkFiles(pid_t pid);

 private:
  std::string trustKey_;
  TempDir dir_;
};

// Entries of calls.log that install, upgrade, downgrade or remove a package.
std::vector<std::string> PackageChanges(const std::string& calls);

// The environment that points the plugin at a local cloud served at url.
std::vector<std::string> LocalCloudEnv(const std::string& url);

}  // namespace telvar::testsupport
