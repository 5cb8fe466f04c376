// A clock for tests: time moves only when the test (or the code under test,
// by sleeping) moves it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/common/base/clock.h"

namespace telvar::base {

// A clock whose Sleep advances its own time instead of waiting. It records
// every sleep so tests can assert on the pauses a routine took. Its timers
// fire when Sleep or Advance moves the time to or past their deadline, so a
// test drives a deadline by advancing the clock from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps();
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  // Timers created and not yet fired, stopped or destroyed.
  int PendingTimers();

  struct TimerState;

 private:
  // Moves the time and fires the timers that are due (mu_ held on entry).
  void advanceLocked(std::unique_lock<std::mutex>& lock, Duration d);

  std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  std::vector<std::weak_ptr<TimerState>> timers_;
};

}  // namespace telvar::base
