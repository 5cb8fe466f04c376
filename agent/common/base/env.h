// The operating-system seams handed to every module that runs commands,
// sleeps or touches fixed paths.
#pragma once

#include "agent/common/base/clock.h"
#include "agent/common/base/paths.h"
#include "agent/common/base/process.h"

namespace base {

struct Env {
  Clock* clock = &SystemClock();
  ProcessRunner* runner = &SystemRunner();
  Paths paths = DefaultPaths();
};

}  // namespace base
