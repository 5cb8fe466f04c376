/*
 * Drives the instance tool through child processes, with the run folder as the handle that ties
 * the calls together. Boot creates the machine and hands back an object that remembers that
 * folder; Sh, Out and Tool pass it to the tool again on each call, and destroying the object stops
 * the instance.
 */
#include "tests/instance/instance.h"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"

namespace telvar::testsupport {

std::string Instance::ToolPath() { return std::string(TELVAR_SOURCE_DIR) + "/tools/instance/telvar-instance"; }

base::Result<std::unique_ptr<Instance>> Instance::Boot(const std::string& family, const std::string& runDir,
                                                       const std::vector<std::string>& libsOf) {
  if (geteuid() != 0) {
    return base::Fail("booting an instance needs root (systemd-nspawn and mounts); this test runs as uid " +
                      std::to_string(geteuid()));
  }
  std::vector<std::string> argv = {"/bin/bash", ToolPath(), "boot", family, "--dir", runDir};
  for (const auto& bin : libsOf) argv.insert(argv.end(), {"--libs-of", bin});
  // The first boot builds the root from the archive: minutes, not seconds.
  auto r = RunChild(argv, {}, "", 900);
  if (r.exitStatus != 0) {
    return base::Failf("this machine cannot boot a {} instance ({}): {}{}", family,
                       r.timedOut ? "timed out" : "exit status " + std::to_string(r.exitStatus), r.err, r.out);
  }
  // Created only after a successful boot, so a failed one never reaches the destructor's stop. The
  // constructor is private, which rules out std::make_unique.
  std::unique_ptr<Instance> instance(new Instance(family, runDir));
  auto seconds = base::ReadFile(runDir + "/boot-seconds");
  // Without a readable file the value stays 0; text that is not a number also gives 0.
  if (seconds) instance->bootSeconds_ = std::atof(seconds->c_str());
  return instance;
}

// A destructor has no way to report a failed stop, so the result is dropped.
Instance::~Instance() { (void)RunChild({"/bin/bash", ToolPath(), "stop", runDir_}, {}, "", 60); }

ChildResult Instance::Sh(const std::string& script, int timeoutSeconds, const std::string& user) const {
  std::vector<std::string> argv = {"/bin/bash", ToolPath(), "exec", runDir_};
  if (!user.empty()) argv.insert(argv.end(), {"--user", user});
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
  return RunChild(argv, {}, "", timeoutSeconds);
}

base::Result<std::string> Instance::Out(const std::string& script, int timeoutSeconds) const {
  auto r = Sh(script, timeoutSeconds);
  // Standard error is returned only on failure; a successful command's warnings are lost.
  if (r.exitStatus != 0) {
    return base::Failf("`{}` in the instance: exit status {}: {}{}", script, r.exitStatus, r.out, r.err);
  }
  return base::TrimSpace(r.out);
}

ChildResult Instance::Tool(const std::vector<std::string>& args, int timeoutSeconds) const {
  // The run folder goes right after the subcommand: {"setup-plugin", "--package", p} becomes
  // setup-plugin, runDir_, --package, p. Empty args make at(0) throw.
  std::vector<std::string> argv = {"/bin/bash", ToolPath(), args.at(0), runDir_};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return RunChild(argv, {}, "", timeoutSeconds);
}

}  // namespace telvar::testsupport
