// The clock seam: production sleeps for real; tests advance time at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/base/duration.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks for d; zero or negative returns at once.
  virtual void Sleep(Duration d) = 0;
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override;
};

// The process's clock for production code paths.
Clock& SystemClock();

// A clock whose Sleep advances its own time instead of waiting. It records
// every sleep so tests can assert on the pauses a routine took.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

// Time layouts used in messages.
// "2006/01/02 15:04:05" in local time.
std::string FormatLocalDateTime(TimePoint t);
// "2006/01/02 15:04:05.000000" in local time (the standard log's prefix).
std::string FormatLogTimestamp(TimePoint t);

}  // namespace base
