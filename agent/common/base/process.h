// The process-runner seam. Production starts real programs; tests use
// FakeProcessRunner (with the test support code), which records argument
// vectors and scripts outcomes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::base {

enum class Capture {
  None,      // standard output and error discarded
  Stdout,    // standard output captured, standard error discarded
  Combined,  // standard output and error captured together, in order
  Inherit,   // the caller's own standard output and error, passed through
};

struct Command {
  std::string program;                  // absolute path, or a bare name looked up on PATH
  std::vector<std::string> args;        // arguments after the program name
  std::vector<std::string> extraEnv{};  // "NAME=value" added to the inherited environment, replacing a same-named one
  Capture capture = Capture::None;
  bool newProcessGroup = false;  // child becomes leader of a new group (pgid == pid)
  // File the child reads as standard input, opened by the caller without
  // following a final symbolic link; empty: /dev/null.
  std::string stdinFile{};

  // "program arg1 arg2" (and " < file" for a standard input) for logs and
  // test assertions.
  std::string Line() const;
};

// What a finished command left: the captured output (empty without capture)
// and the failure, if any: a launch failure, "exit status N" or "signal: ...".
struct Outcome {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

class Child {
 public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // Blocks until the child ends; collects captured output first.
  virtual Outcome Wait() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command and waits for it.
  virtual Outcome Run(const Command& cmd) = 0;
  // Starts the command; the caller must Wait on the child.
  virtual Result<std::unique_ptr<Child>> Start(const Command& cmd) = 0;
  // kill(2): a negative pid addresses a process group.
  virtual Result<void> Kill(int pid, int signal) = 0;
};

// Runs real programs.
class RealProcessRunner : public ProcessRunner {
 public:
  Outcome Run(const Command& cmd) override;
  Result<std::unique_ptr<Child>> Start(const Command& cmd) override;
  Result<void> Kill(int pid, int signal) override;
};

ProcessRunner& SystemRunner();

}  // namespace telvar::base
