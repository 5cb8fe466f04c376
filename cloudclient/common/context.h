// What a call may wait for: an optional deadline on a clock and a cancel
// signal shared by every copy of the context.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"

namespace telvar::cloudclient {

class Context {
 public:
  // Never ends.
  static Context Background() { return Context(); }
  // deadline on clock, which must outlive the context.
  static Context WithDeadline(base::TimePoint deadline, base::Clock& clock);
  // A context that ends when Cancel is called on it or on any copy.
  static Context WithCancel();

  std::optional<base::TimePoint> Deadline() const { return deadline_; }
  // Whether the context can ever end: false only for Background.
  bool CanEnd() const { return deadline_.has_value() || cancelled_ != nullptr; }
  void Cancel() const;
  // Whether the context has ended (cancelled, or its deadline passed).
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<base::Error> Err() const;
  // The time until the deadline (zero or less once it has passed); none
  // without one.
  std::optional<base::Duration> TimeLeft() const;

 private:
  std::optional<base::TimePoint> deadline_;
  base::Clock* clock_ = nullptr;  // set with the deadline
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace telvar::cloudclient
