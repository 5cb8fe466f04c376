/*
 * Turns waits and points in time into standard library calls: real sleeping, a stoppable deadline
 * timer and local-time text. A timer made by NewTimer fixes its deadline on the steady clock and
 * leaves waiting and releasing to its TimerCore, while both text functions share one local-time
 * conversion.
 */
#include "agent/common/base/clock.h"

#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "agent/common/base/timer_core.h"

namespace telvar::base {

void RealClock::Sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

namespace {

class SteadyTimer : public Timer {
 public:
  // The countdown starts here, not in Wait(): a 5s timer first waited on after 2s has 3s left.
  explicit SteadyTimer(Duration d)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)) {}
  bool Wait() override { return core_.waitUntil(deadline_); }
  void Stop() override { core_.stopBefore(deadline_); }

 private:
  std::chrono::steady_clock::time_point deadline_;
  TimerCore core_;
};

}  // namespace

std::unique_ptr<Timer> Clock::NewTimer(Duration d) { return std::make_unique<SteadyTimer>(d); }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

static std::tm localTm(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string FormatLocalDateTime(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLogTimestamp(TimePoint t) {
  std::tm tm = localTm(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder keeps the sign of the count, so a time before the epoch needs this shift: -1
  // becomes 999999 and fits six digits.
  if (micros < 0) micros += 1000000;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace telvar::base
