/*
 * Run and Start both take their outcome from answer(), which records the command and then looks
 * for a scripted reply. Start wraps that reply in a child that has already finished, unless a
 * start handler takes over. One mutex guards scripts and records; handlers are copied out under it
 * and called after its release, so a handler may itself call the runner without deadlock.
 */
#include "tests/support/fake_process_runner.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvar::testsupport {

namespace {
class FakeChild : public base::Child {
 public:
  FakeChild(int pid, base::Outcome outcome) : pid_(pid), outcome_(std::move(outcome)) {}
  int Pid() const override { return pid_; }
  base::Outcome Wait() override { return outcome_; }

 private:
  int pid_;
  base::Outcome outcome_;
};
}  // namespace

base::Outcome FakeProcessRunner::ExitStatus(int status, std::string output) {
  // The error is set for any status, 0 included, so a scripted success has to come from Ok().
  return base::Outcome{std::move(output), base::Error(fmt::format("exit status {}", status))};
}

void FakeProcessRunner::On(std::vector<std::string> prefix, base::Outcome outcome) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(prefix), std::move(outcome));
}

void FakeProcessRunner::OnAny(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeProcessRunner::OnStart(StartHandler handler) {
  std::lock_guard lock(mu_);
  startHandler_ = std::move(handler);
}

void FakeProcessRunner::OnKill(std::function<base::Result<void>(int, int)> handler) {
  std::lock_guard lock(mu_);
  killHandler_ = std::move(handler);
}

base::Outcome FakeProcessRunner::answer(const base::Command& cmd) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    std::vector<std::string> argv{cmd.program};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    // Rules are tried in the order they were added, so the narrower prefix must come first: after
    // a rule for {"rpm"}, one for {"rpm", "-q"} is never reached. The size test keeps std::equal
    // from reading past the end of argv.
    for (const auto& [prefix, outcome] : rules_) {
      if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) return outcome;
    }
    handler = handler_;
  }
  if (handler) return handler(cmd);
  return Ok();
}

base::Outcome FakeProcessRunner::Run(const base::Command& cmd) { return answer(cmd); }

base::Result<std::unique_ptr<base::Child>> FakeProcessRunner::Start(const base::Command& cmd) {
  StartHandler start;
  {
    std::lock_guard lock(mu_);
    start = startHandler_;
  }
  if (start) {
    {
      // answer() does not run on this path, so the command is recorded here, and neither rules nor
      // the OnAny handler are consulted.
      std::lock_guard lock(mu_);
      calls_.push_back(cmd);
    }
    return start(cmd);
  }
  base::Outcome outcome = answer(cmd);
  int pid;
  {
    std::lock_guard lock(mu_);
    pid = nextPid_++;
  }
  return std::make_unique<FakeChild>(pid, std::move(outcome));
}

base::Result<void> FakeProcessRunner::Kill(int pid, int signal) {
  std::function<base::Result<void>(int, int)> handler;
  {
    std::lock_guard lock(mu_);
    kills_.emplace_back(pid, signal);
    handler = killHandler_;
  }
  if (handler) return handler(pid, signal);
  return {};
}

std::vector<base::Command> FakeProcessRunner::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeProcessRunner::Lines() {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(c.Line());
  return out;
}

std::vector<std::pair<int, int>> FakeProcessRunner::Kills() {
  std::lock_guard lock(mu_);
  return kills_;
}

}  // namespace telvar::testsupport
