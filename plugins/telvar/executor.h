// The two ways the installer runs a command: a prepared command copied from
// a template (verification and key set-up), and the query runners whose
// output the version checks read.
#pragma once

#include <string>
#include <vector>

#include "agent/common/base/process.h"

namespace telvar {

// Appended to the inherited environment of every apt, dpkg-sig and gpg command.
inline const std::string kNonInteractive = "DEBIAN_FRONTEND=noninteractive";

// A prepared command: never run itself; each run works on a fresh copy.
struct CommandTemplate {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;  // appended after the inherited environment
};

// One prepared command. The template it was copied from is never run itself,
// so the same template serves every pass.
struct Executor {
  base::Command cmd;

  // Copies program, arguments and environment additions; output and error
  // are captured together.
  explicit Executor(const CommandTemplate& from);

  // Runs the command and waits; the output is returned as captured, also on
  // failure.
  base::Outcome Run(base::ProcessRunner& runner) const;
};

// Runs program (a bare name is looked up on PATH) with args and waits.
// Output is standard output and standard error together, trimmed at both
// ends; it is returned also when the command fails.
base::Outcome ExecuteCommand(base::ProcessRunner& runner, const std::string& program,
                             const std::vector<std::string>& args);

// Runs `bash -c commandLine` and waits. Output is standard output alone,
// trimmed at both ends.
base::Outcome ExecutePipedCommands(base::ProcessRunner& runner, const std::string& commandLine);

}  // namespace telvar
