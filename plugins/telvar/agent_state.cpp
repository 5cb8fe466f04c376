/*
 * Holds the status that a pass writes and other threads may read: two progress flags, plus a last
 * message and a last error guarded by mu_. Getters return copies, so callers hold no reference
 * into guarded data.
 */
#include "plugins/telvar/agent_state.h"

#include <fmt/format.h>

namespace telvar {

// Takes a plain int so that values outside the known states still print: 7 gives "unknown state:
// 7".
std::string AgentStateText(int state) {
  switch (state) {
    case 0:
      return "running";
    case 1:
      return "stopped";
    default:
      return fmt::format("unknown state: {}", state);
  }
}

void StatusFields::SetLastStatusMessage(std::string message) {
  base::MutexLock lock(mu_);
  lastStatusMessage_ = std::move(message);
}

std::string StatusFields::LastStatusMessage() {
  base::MutexLock lock(mu_);
  return lastStatusMessage_;
}

void StatusFields::SetLastError(base::Error error) {
  base::MutexLock lock(mu_);
  lastError_ = std::move(error);
}

void StatusFields::ClearLastError() {
  base::MutexLock lock(mu_);
  lastError_.reset();
}

std::optional<base::Error> StatusFields::LastError() {
  base::MutexLock lock(mu_);
  return lastError_;
}

// A recorded error hides the status message until ClearLastError or Reset removes it.
std::string StatusFields::Message() {
  base::MutexLock lock(mu_);
  return lastError_ ? lastError_->message() : lastStatusMessage_;
}

void StatusFields::Reset() {
  startInProgress = false;
  stopInProgress = false;
  base::MutexLock lock(mu_);
  lastStatusMessage_.clear();
  lastError_.reset();
}

StatusFields& processStatus() {
  static StatusFields* fields = new StatusFields();  // outlives detached passes at exit
  return *fields;
}

}  // namespace telvar
