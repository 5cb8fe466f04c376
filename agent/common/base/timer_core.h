// The state a timer decides once: fired (the deadline passed) or stopped
// (released early). Shared by the clocks' timers.
#pragma once

#include "agent/common/base/mutex.h"

namespace telvar::base {

class TimerCore {
 public:
  // Marks the outcome unless one is already decided.
  void decide(bool fire) {
    {
      MutexLock lock(mu_);
      if (fired_ || stopped_) return;
      (fire ? fired_ : stopped_) = true;
    }
    cv_.NotifyAll();
  }

  bool decided() {
    MutexLock lock(mu_);
    return fired_ || stopped_;
  }

  // Blocks until the outcome is decided; true when the timer fired.
  bool waitDecided() {
    MutexLock lock(mu_);
    while (!fired_ && !stopped_) cv_.Wait(mu_);
    return fired_;
  }

  // Blocks until the outcome is decided or the deadline passes, which fires
  // the timer; true when it fired.
  template <class Clock, class D>
  bool waitUntil(const std::chrono::time_point<Clock, D>& deadline) {
    MutexLock lock(mu_);
    while (!fired_ && !stopped_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (!stopped_) fired_ = true;
    return fired_;
  }

  // Decides stopped, or fired when the deadline has already passed.
  template <class Clock, class D>
  void stopBefore(const std::chrono::time_point<Clock, D>& deadline) {
    {
      MutexLock lock(mu_);
      if (fired_ || stopped_) return;
      if (Clock::now() >= deadline) {
        fired_ = true;
        return;
      }
      stopped_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool fired_ TELVAR_GUARDED_BY(mu_) = false;
  bool stopped_ TELVAR_GUARDED_BY(mu_) = false;
};

}  // namespace telvar::base
