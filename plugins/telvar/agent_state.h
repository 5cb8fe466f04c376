// The process-wide status fields shared by the plugin object, the controller,
// package retrieval and the service check, and the two state enumerations.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "agent/common/base/error.h"
#include "agent/common/base/mutex.h"

namespace telvar {

enum class AgentState { running = 0, stopped = 1 };
// "running", "stopped", else "unknown state: N".
std::string AgentStateText(int state);

class StatusFields {
 public:
  // Raised while a controller pass runs.
  std::atomic<bool> startInProgress{false};
  // Raised while the controller's Stop runs; lowered again by the download waits.
  std::atomic<bool> stopInProgress{false};

  void SetLastStatusMessage(std::string message);
  std::string LastStatusMessage();
  void SetLastError(base::Error error);
  void ClearLastError();
  std::optional<base::Error> LastError();
  // What Status reports: the text of lastError if set, else lastStatusMessage.
  std::string Message();
  // Back to the start-up values (tests).
  void Reset();

 private:
  // One lock for lastStatusMessage and lastError together.
  base::Mutex mu_;
  std::string lastStatusMessage_ TELVAR_GUARDED_BY(mu_);
  std::optional<base::Error> lastError_ TELVAR_GUARDED_BY(mu_);
};

StatusFields& processStatus();

}  // namespace telvar
