/*
 * Builds the Env for the real machine from the process-wide implementations, and ends the process
 * with the seam's name when an empty Seam is dereferenced.
 */
#include "agent/common/base/env.h"

#include <cstdio>
#include <cstdlib>

namespace telvar::base {

void UnsetSeam(const char* name) {
  std::fprintf(stderr, "base::Env: the %s seam is used but was never set\n", name);
  std::abort();
}

Env SystemEnv() {
  Env env;
  env.clock = &SystemClock();
  env.runner = &SystemRunner();
  env.files = &SystemFileSystem();
  env.random = &SystemRandom();
  env.paths = DefaultPaths();
  env.settings = StartupSettings();
  return env;
}

}  // namespace telvar::base
