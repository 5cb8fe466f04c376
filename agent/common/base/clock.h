// The clock seam: production sleeps for real; tests advance time at once
// (FakeClock, with the test support code).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/base/duration.h"

namespace telvar::base {

using TimePoint = std::chrono::system_clock::time_point;

// A one-shot deadline that one task waits on and another may release early
// (a command's watcher waits on it; the command's end releases it).
class Timer {
 public:
  virtual ~Timer() = default;
  // Blocks until the deadline passes (true) or Stop is called (false).
  // Whichever happens first decides; later calls return the same answer.
  virtual bool Wait() = 0;
  // Releases a waiter at once; no effect once the deadline has passed.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks for d; zero or negative returns at once.
  virtual void Sleep(Duration d) = 0;
  // A timer whose deadline is d from now on this clock. The default measures
  // real (monotonic) time; zero or negative has already passed.
  virtual std::unique_ptr<Timer> NewTimer(Duration d);
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override;
};

// The process's clock for production code paths.
Clock& SystemClock();

// Time layouts used in messages.
// "2006/01/02 15:04:05" in local time.
std::string FormatLocalDateTime(TimePoint t);
// "2006/01/02 15:04:05.000000" in local time (the standard log's prefix).
std::string FormatLogTimestamp(TimePoint t);

}  // namespace telvar::base
