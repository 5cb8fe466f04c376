#include "tests/support/fake_process_runner.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvar::base {

namespace {
class FakeChild : public Child {
 public:
  FakeChild(int pid, Outcome outcome) : pid_(pid), outcome_(std::move(outcome)) {}
  int Pid() const override { return pid_; }
  Outcome Wait() override { return outcome_; }

 private:
  int pid_;
  Outcome outcome_;
};
}  // namespace

Outcome FakeProcessRunner::ExitStatus(int status, std::string output) {
  return Outcome{std::move(output), Error(fmt::format("exit status {}", status))};
}

void FakeProcessRunner::On(std::vector<std::string> prefix, Outcome outcome) {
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

void FakeProcessRunner::OnKill(std::function<Result<void>(int, int)> handler) {
  std::lock_guard lock(mu_);
  killHandler_ = std::move(handler);
}

Outcome FakeProcessRunner::answer(const Command& cmd) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    std::vector<std::string> argv{cmd.program};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    for (const auto& [prefix, outcome] : rules_) {
      if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) return outcome;
    }
    handler = handler_;
  }
  if (handler) return handler(cmd);
  return Ok();
}

Outcome FakeProcessRunner::Run(const Command& cmd) { return answer(cmd); }

Result<std::unique_ptr<Child>> FakeProcessRunner::Start(const Command& cmd) {
  StartHandler start;
  {
    std::lock_guard lock(mu_);
    start = startHandler_;
  }
  if (start) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd);
    }
    return start(cmd);
  }
  Outcome outcome = answer(cmd);
  int pid;
  {
    std::lock_guard lock(mu_);
    pid = nextPid_++;
  }
  return std::make_unique<FakeChild>(pid, std::move(outcome));
}

Result<void> FakeProcessRunner::Kill(int pid, int signal) {
  std::function<Result<void>(int, int)> handler;
  {
    std::lock_guard lock(mu_);
    kills_.emplace_back(pid, signal);
    handler = killHandler_;
  }
  if (handler) return handler(pid, signal);
  return {};
}

std::vector<Command> FakeProcessRunner::Calls() {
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

}  // namespace telvar::base
