/*
 * Builds a base::Command and hands it to the given runner. Executor returns the output as
 * captured, while the two free functions trim it; failure is reported through the returned
 * outcome.
 */
#include "plugins/telvar/executor.h"

#include "agent/common/base/text.h"

namespace telvar {

Executor::Executor(const CommandTemplate& from) {
  cmd.program = from.program;
  cmd.args = from.args;
  cmd.extraEnv = from.extraEnv;
  cmd.capture = base::Capture::Combined;
}

base::Outcome Executor::Run(base::ProcessRunner& runner) const { return runner.Run(cmd); }

base::Outcome ExecuteCommand(base::ProcessRunner& runner, const std::string& program,
                             const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.capture = base::Capture::Combined;
  base::Outcome out = runner.Run(cmd);
  out.output = base::TrimSpace(out.output);
  return out;
}

base::Outcome ExecutePipedCommands(base::ProcessRunner& runner, const std::string& commandLine) {
  base::Command cmd;
  cmd.program = "bash";
  // The whole line is one argument, so bash handles its pipes; a pipeline's status is that of its
  // last command.
  cmd.args = {"-c", commandLine};
  cmd.capture = base::Capture::Stdout;
  base::Outcome out = runner.Run(cmd);
  out.output = base::TrimSpace(out.output);
  return out;
}

}  // namespace telvar
