// A process runner for tests: records every command and answers from a script.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/base/process.h"

namespace telvar::base {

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

}  // namespace telvar::base
