// A clock for tests: time moves only when the test (or the code under test,
// by sleeping) moves it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/common/base/clock.h"

namespace telvar::testsupport {

// A clock whose Sleep advances its own time instead of waiting. It records
// every sleep so tests can assert on the pauses a routine took. Its timers
// fire when Sleep or Advance moves the time to or past their deadline, so a
// test drives a deadline by advancing the clock from any thread.
class FakeClock : public base::Clock {
 public:
  // Runs after each sleep with the count of sleeps before it (something
  // arriving mid-wait, such as a Stop). Set it before the code under test
  // runs.
  std::function<void(int sleepIndex)> onSleep;

  explicit FakeClock(base::TimePoint start = base::TimePoint(std::chrono::seconds(1700000000)));
  base::TimePoint Now() override;
  void Sleep(base::Duration d) override;
  void Advance(base::Duration d);
  std::vector<base::Duration> Sleeps();
  std::unique_ptr<base::Timer> NewTimer(base::Duration d) override;
  // Timers created and not yet fired, stopped or destroyed.
  int PendingTimers();

  struct TimerState;

 private:
  // Moves the time and fires the timers that are due (mu_ held on entry).
  void advanceLocked(std::unique_lock<std::mutex>& lock, base::Duration d);

  std::mutex mu_;
  base::TimePoint now_;
  std::vector<base::Duration> sleeps_;
  std::vector<std::weak_ptr<TimerState>> timers_;
  int hookedSleeps_ = 0;
};

}  // namespace telvar::testsupport
