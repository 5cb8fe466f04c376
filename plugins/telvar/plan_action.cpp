// What a pass would do, from what it would look at: the pass's own rules
// (whether a change is due, which variant misfits the realm), then what the
// install steps would find.
#include "plugins/telvar/plan.h"

#include "plugins/telvar/pass_rules.h"
#include "plugins/telvar/semver.h"

namespace telvar {

const char* planActionName(PlanAction action) {
  switch (action) {
    case PlanAction::nothing:
      return "nothing";
    case PlanAction::install:
      return "install";
    case PlanAction::upgrade:
      return "upgrade";
    case PlanAction::downgrade:
      return "downgrade";
    case PlanAction::fipsSwap:
      return "FIPS-variant swap";
    case PlanAction::record:
      return "record";
    case PlanAction::fail:
      return "fail";
  }
  return "unknown";
}

PlanAction planAction(const PlanFacts& f) {
  const AgentPresence presence{.unitExists = f.unitExists, .outdated = f.outdated, .multiple = f.multiple};
  if (!changeDue(presence)) return PlanAction::nothing;
  // With the unit present the pass first removes a variant that does not fit
  // the realm; an rpm listing with no agent package fails the pass there.
  if (f.unitExists && f.listsAgents) {
    if (!f.packageList) return PlanAction::fail;
    if (misfitVariant(*f.packageList, f.fipsRealm)) return PlanAction::fipsSwap;
  }
  const std::string wanted = "v" + f.target;
  if (f.packageVersion && !f.packageVersion->empty()) {
    const int order = semver::Compare("v" + *f.packageVersion, wanted);
    if (order == 0 && *f.packageVersion == f.target) return f.unitExists ? PlanAction::record : PlanAction::install;
    return order < 0 ? PlanAction::upgrade : order > 0 ? PlanAction::downgrade : PlanAction::install;
  }
  if (f.recorded && semver::IsValid("v" + *f.recorded) && f.unitExists)
    return semver::Compare("v" + *f.recorded, wanted) < 0 ? PlanAction::upgrade : PlanAction::install;
  return PlanAction::install;
}

}  // namespace telvar
