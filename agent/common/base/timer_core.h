// The state a timer decides once: fired (the deadline passed) or stopped
// (released early). Shared by the clocks' timers.
#pragma once

#include <condition_variable>
#include <mutex>

namespace telvar::base {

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

}  // namespace telvar::base
