// The service manager interface through which the controller asks whether the
// managed agent exists and runs, starts it and stops it.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar {

class telvarService {
 public:
  virtual ~telvarService() = default;
  // Whether both units are active; an error when exactly one of them is
  // (a transitional state; the value is then false).
  virtual base::Result<bool> isRunning() = 0;
  // Whether the service unit is known to systemd.
  virtual bool isTelvarAgentExist() = 0;
  // Makes sure the agent is fully stopped, then starts service and timer.
  virtual base::Result<void> startTelvarAgent() = 0;
  // Stops timer and service, escalating when the stop hangs.
  virtual base::Result<void> stopTelvarAgent() = 0;
};

}  // namespace telvar
