// A booted instance for end-to-end tests: tools/instance/telvar-instance
// builds the root (cached), boots it with real systemd, and runs commands
// inside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "tests/support/child.h"

namespace telvar::testsupport {

class Instance {
 public:
  // Boots an instance of the family ("rpm" or "deb") with runDir as its run
  // folder; the root carries the libraries that the binaries in libsOf load.
  // The error says why this machine cannot boot one.
  static base::Result<std::unique_ptr<Instance>> Boot(const std::string& family, const std::string& runDir,
                                                      const std::vector<std::string>& libsOf);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Runs a shell command line inside, as root (or as user).
  ChildResult Sh(const std::string& script, int timeoutSeconds = 120, const std::string& user = "") const;
  // Standard output of a command line that must succeed, trimmed; a failure
  // is returned with its output.
  base::Result<std::string> Out(const std::string& script, int timeoutSeconds = 120) const;
  // Runs a subcommand of the instance tool on this instance.
  ChildResult Tool(const std::vector<std::string>& args, int timeoutSeconds = 300) const;

  // Files here appear at /mnt/telvar inside.
  std::string Share() const { return runDir_ + "/share"; }
  const std::string& family() const { return family_; }
  double bootSeconds() const { return bootSeconds_; }

  static std::string ToolPath();

 private:
  Instance(std::string family, std::string runDir) : family_(std::move(family)), runDir_(std::move(runDir)) {}

  std::string family_;
  std::string runDir_;
  double bootSeconds_ = 0;
};

}  // namespace telvar::testsupport
