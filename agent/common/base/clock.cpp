#include "agent/common/base/clock.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace base {

void RealClock::Sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

namespace {

// Fired or stopped, decided once under the lock.
struct TimerCore {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool stopped = false;

  // Marks the outcome unless one is already decided.
  void decide(bool fire) {
    {
      std::lock_guard lock(mu);
      if (fired || stopped) return;
      (fire ? fired : stopped) = true;
    }
    cv.notify_all();
  }
};

class SteadyTimer : public Timer {
 public:
  explicit SteadyTimer(Duration d)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)) {}
  bool Wait() override {
    std::unique_lock lock(core_.mu);
    core_.cv.wait_until(lock, deadline_, [&] { return core_.stopped; });
    if (!core_.stopped) core_.fired = true;
    return core_.fired;
  }
  void Stop() override {
    {
      std::lock_guard lock(core_.mu);
      if (core_.fired || core_.stopped) return;
      if (std::chrono::steady_clock::now() >= deadline_) {
        core_.fired = true;
        return;
      }
      core_.stopped = true;
    }
    core_.cv.notify_all();
  }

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

struct FakeClock::TimerState {
  TimePoint deadline;
  TimerCore core;
};

namespace {

class FakeTimer : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeClock::TimerState> state) : state_(std::move(state)) {}
  bool Wait() override {
    std::unique_lock lock(state_->core.mu);
    state_->core.cv.wait(lock, [&] { return state_->core.fired || state_->core.stopped; });
    return state_->core.fired;
  }
  void Stop() override { state_->core.decide(false); }

 private:
  std::shared_ptr<FakeClock::TimerState> state_;
};

}  // namespace

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::advanceLocked(std::unique_lock<std::mutex>& lock, Duration d) {
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  std::vector<std::shared_ptr<TimerState>> due;
  std::erase_if(timers_, [&](const std::weak_ptr<TimerState>& w) {
    auto t = w.lock();
    if (!t) return true;
    if (t->deadline > now_) return false;
    due.push_back(std::move(t));
    return true;
  });
  lock.unlock();
  for (auto& t : due) t->core.decide(true);
}

void FakeClock::Sleep(Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  advanceLocked(lock, d.count() > 0 ? d : Duration::zero());
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  advanceLocked(lock, d);
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  auto state = std::make_shared<TimerState>();
  std::unique_lock lock(mu_);
  state->deadline = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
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
    std::lock_guard tl(t->core.mu);
    if (!t->core.fired && !t->core.stopped) n++;
  }
  return n;
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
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
  if (micros < 0) micros += 1000000;
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace base
