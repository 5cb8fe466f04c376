// The interface the host agent drives: Start, Stop and Status.
#pragma once

#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::shared {

struct StatusReport {
  std::string name;
  std::string version;
  std::string status;
  std::vector<std::string> messages;
};

class CorvanePlugin {
 public:
  virtual ~CorvanePlugin() = default;
  virtual base::Result<bool> Start() = 0;
  virtual base::Result<bool> Stop() = 0;
  virtual base::Result<StatusReport> Status() = 0;
};

}  // namespace telvar::shared
