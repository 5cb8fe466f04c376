// telvar-rollout: see tools/rollout/rollout_main.h.
#include <iostream>

#include "tools/rollout/rollout_main.h"

int main(int argc, char** argv) {
  // Has to run before any stream I/O, or its effect is implementation-defined.
  std::ios::sync_with_stdio(false);
  return telvar::rollout::RolloutMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
