// The process-runner seam. Production starts real programs; tests use
// FakeProcessRunner, which records argument vectors and scripts outcomes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace base {

enum class Capture {
  None,      // standard output and error discarded
  Stdout,    // standard output captured, standard error discarded
  Combined,  // standard output and error captured together, in order
};

struct Command {
  std::string program;                // absolute path, or a bare name looked up on PATH
  std::vector<std::string> args;      // arguments after the program name
  std::vector<std::string> extraEnv{};  // "NAME=value" added to the inherited environment, replacing a same-named one
  Capture capture = Capture::None;
  bool newProcessGroup = false;  // child becomes leader of a new group (pgid == pid)

  // "program arg1 arg2" for logs and test assertions.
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

// Records every command and answers from a script: the first rule whose
// argument-vector prefix (program first) matches, else the handler, else
// success with empty output.
class FakeProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<Outcome(const Command&)>;
  using StartHandler = std::function<Result<std::unique_ptr<Child>>(const Command&)>;

  // Answers commands whose program and leading arguments equal prefix.
  void On(std::vector<std::string> prefix, Outcome outcome);
  void OnAny(Handler handler);
  // Overrides Start (for commands whose waiting matters, such as timed ones).
  void OnStart(StartHandler handler);
  void OnKill(std::function<Result<void>(int pid, int signal)> handler);

  Outcome Run(const Command& cmd) override;
  Result<std::unique_ptr<Child>> Start(const Command& cmd) override;
  Result<void> Kill(int pid, int signal) override;

  std::vector<Command> Calls();
  // Calls()[i].Line() for each call.
  std::vector<std::string> Lines();
  std::vector<std::pair<int, int>> Kills();

  static Outcome Ok(std::string output = "") { return Outcome{std::move(output), std::nullopt}; }
  static Outcome ExitStatus(int status, std::string output = "");

 private:
  Outcome answer(const Command& cmd);

  std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, Outcome>> rules_;
  Handler handler_;
  StartHandler startHandler_;
  std::function<Result<void>(int, int)> killHandler_;
  std::vector<Command> calls_;
  std::vector<std::pair<int, int>> kills_;
  int nextPid_ = 4000;
};

}  // namespace base
