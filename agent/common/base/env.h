// The operating-system seams handed to every module that runs commands,
// sleeps, touches files or draws random numbers, with the deployment
// settings read at start-up. Tests replace any one of them and keep the rest.
#pragma once

#include "agent/common/base/clock.h"
#include "agent/common/base/file_system.h"
#include "agent/common/base/paths.h"
#include "agent/common/base/process.h"
#include "agent/common/base/random.h"
#include "agent/common/base/settings.h"

namespace telvar::base {

struct Env {
  Clock* clock = &SystemClock();
  ProcessRunner* runner = &SystemRunner();
  FileSystem* files = &SystemFileSystem();
  Random* random = &SystemRandom();
  Paths paths = DefaultPaths();
  Settings settings = StartupSettings();
};

}  // namespace telvar::base
