// `telvar -cli -plan`: one pass with the instance's real identity and the
// real rollout document that reports the decision and what the pass would
// do with it, and changes nothing (no package download, no package manager
// call that writes, no unit started or stopped, no version file written).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "agent/common/base/env.h"
#include "plugins/telvar/config.h"

namespace telvar {

// What a pass would do to the package.
enum class PlanAction {
  nothing,    // installed and recorded at the target: the pass only makes sure the units run
  install,    // no agent package yet, or no service unit: a fresh install
  upgrade,    // the installed version is older than the target
  downgrade,  // the installed version is newer than the target, and a change is due
  fipsSwap,   // the installed variant does not fit the realm: removed, then the target installed
  record,     // the package already has the target: the pass verifies it and rewrites the version file
  fail,       // the pass would stop the agent and fail before installing (no package listed)
};
const char* planActionName(PlanAction action);

// What the pass looks at, all read without changing anything.
struct PlanFacts {
  std::string target;                           // the decided version
  bool unitExists = false;                      // the agent's service unit
  std::optional<std::string> recorded{};        // the version file's content; none when it cannot be read
  bool outdated = false;                        // the pass's own comparison of the version file with the target
  bool multiple = false;                        // several agent products (Windows)
  bool listsAgents = false;                     // the family lists its installed agent packages (rpm)
  std::optional<std::string> packageList{};     // that listing: the installed telvar-agent packages, one per line
  std::optional<std::string> packageVersion{};  // the package manager's version of the variant the target installs
  bool fipsRealm = false;
};

PlanAction planAction(const PlanFacts& facts);

// Runs the plan on this instance and prints it; the result is the exit
// status: 0 nothing would change, 3 something would, 1 the pass would fail
// before deciding.
// Its commands run through env's runner, filtered to queries.
int runPlan(const Config& config, const base::Env& env, std::ostream& out);

}  // namespace telvar
