// A process runner for tests: records every command and answers from a script.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/base/process.h"

namespace telvar::testsupport {

// Records every command and answers from a script: the first rule whose
// argument-vector prefix (program first) matches, else the handler, else
// success with empty output.
class FakeProcessRunner : public base::ProcessRunner {
 public:
  using Handler = std::function<base::Outcome(const base::Command&)>;
  using StartHandler = std::function<base::Result<std::unique_ptr<base::Child>>(const base::Command&)>;

  // Answers commands whose program and leading arguments equal prefix.
  void On(std::vector<std::string> prefix, base::Outcome outcome);
  void OnAny(Handler handler);
  // Overrides Start (for commands whose waiting matters, such as timed ones).
  void OnStart(StartHandler handler);
  void OnKill(std::function<base::Result<void>(int pid, int signal)> handler);

  base::Outcome Run(const base::Command& cmd) override;
  base::Result<std::unique_ptr<base::Child>> Start(const base::Command& cmd) override;
  base::Result<void> Kill(int pid, int signal) override;

  std::vector<base::Command> Calls();
  // Calls()[i].Line() for each call.
  std::vector<std::string> Lines();
  std::vector<std::pair<int, int>> Kills();

  static base::Outcome Ok(std::string output = "") { return base::Outcome{std::move(output), std::nullopt}; }
  static base::Outcome ExitStatus(int status, std::string output = "");

 private:
  base::Outcome answer(const base::Command& cmd);

  std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, base::Outcome>> rules_;
  Handler handler_;
  StartHandler startHandler_;
  std::function<base::Result<void>(int, int)> killHandler_;
  std::vector<base::Command> calls_;
  std::vector<std::pair<int, int>> kills_;
  int nextPid_ = 4000;
};

}  // namespace telvar::testsupport
