/*
 * Makes contexts and tells whether they have ended, asking the shared cancel flag before comparing
 * the deadline with its clock.
 */
#include "cloudclient/common/context.h"

namespace telvar::cloudclient {

Context Context::WithDeadline(base::TimePoint deadline, base::Clock& clock) {
  Context c;
  c.deadline_ = deadline;
  c.clock_ = &clock;
  return c;
}

Context Context::WithCancel() {
  Context c;
  c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
  return c;
}

// The flag sits behind a shared pointer, so every copy sees the change. A context without one
// ignores the call.
void Context::Cancel() const {
  if (cancelled_) cancelled_->store(true);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<base::Error> Context::Err() const {
  if (cancelled_ && cancelled_->load()) return base::Error("context canceled");
  // The instant of the deadline itself already counts as ended.
  if (deadline_ && clock_->Now() >= *deadline_) return base::Error::Timeout("context deadline exceeded");
  return std::nullopt;
}

std::optional<base::Duration> Context::TimeLeft() const {
  if (!deadline_) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(*deadline_ - clock_->Now());
}

}  // namespace telvar::cloudclient
