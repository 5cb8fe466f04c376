/*
 * Keeps a manually moved time under one mutex and settles timers against it. NewTimer shares a
 * state between the returned timer and a weak entry in timers_, so a destroyed timer simply drops
 * out; Sleep and Advance move the time and decide the timers that are due. Timer decisions and the
 * sleep hook run after the mutex is released.
 */
#include "tests/support/fake_clock.h"

#include <algorithm>

#include "agent/common/base/timer_core.h"

namespace telvar::testsupport {

struct FakeClock::TimerState {
  base::TimePoint deadline;
  base::TimerCore core;
};

namespace {

class FakeTimer : public base::Timer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeClock::TimerState> state) : state_(std::move(state)) {}
  bool Wait() override { return state_->core.waitDecided(); }
  void Stop() override { state_->core.decide(false); }

 private:
  std::shared_ptr<FakeClock::TimerState> state_;
};

}  // namespace

FakeClock::FakeClock(base::TimePoint start) : now_(start) {}

base::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::advanceLocked(std::unique_lock<std::mutex>& lock, base::Duration d) {
  now_ += std::chrono::duration_cast<base::TimePoint::duration>(d);
  std::vector<std::shared_ptr<TimerState>> due;
  std::erase_if(timers_, [&](const std::weak_ptr<TimerState>& w) {
    auto t = w.lock();
    if (!t) return true;
    // A deadline equal to the new time is due: a 5s timer fires on an Advance of exactly 5s.
    if (t->deadline > now_) return false;
    due.push_back(std::move(t));
    return true;
  });
  // Released first, so a waiter woken by decide can call the clock without blocking on mu_.
  lock.unlock();
  for (auto& t : due) t->core.decide(true);
}

void FakeClock::Sleep(base::Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  int index = onSleep ? hookedSleeps_++ : -1;
  // A negative sleep is recorded as given but does not move the time back.
  advanceLocked(lock, d.count() > 0 ? d : base::Duration::zero());
  if (index >= 0) onSleep(index);
}

void FakeClock::Advance(base::Duration d) {
  std::unique_lock lock(mu_);
  advanceLocked(lock, d);
}

std::unique_ptr<base::Timer> FakeClock::NewTimer(base::Duration d) {
  auto state = std::make_shared<TimerState>();
  std::unique_lock lock(mu_);
  state->deadline = now_ + std::chrono::duration_cast<base::TimePoint::duration>(d);
  if (state->deadline <= now_) {
    lock.unlock();
    state->core.decide(true);
  } else {
    timers_.push_back(state);
  }
  return std::make_unique<FakeTimer>(std::move(state));
}

int FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& w : timers_) {
    auto t = w.lock();
    if (!t) continue;
    if (!t->core.decided()) n++;
  }
  return n;
}

std::vector<base::Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace telvar::testsupport
