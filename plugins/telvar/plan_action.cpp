// What a pass would do, from what it would look at: the controller's own
// rule (a change is due when the unit is missing, the recorded version is
// older than the target, or several versions are installed), then what the
// install steps would find.
#include "plugins/telvar/plan.h"

#include "plugins/telvar/semver.h"

namespace telvar {

const char* planActionName(PlanAction action) {
  switch (action) {
    case PlanAction::nothing: return "nothing";
    case PlanAction::install: return "install";
    case PlanAction::upgrade: return "upgrade";
    case PlanAction::downgrade: return "downgrade";
    case PlanAction::fipsSwap: return "FIPS-variant swap";
    case PlanAction::record: return "record";
    case PlanAction::fail: return "fail";
  }
  return "unknown";
}

PlanAction planAction(const PlanFacts& f) {
  const bool due = !f.unitExists || f.outdated || f.multiple;
  if (!due) return PlanAction::nothing;
  // With the unit present the pass first removes a variant that does not fit
  // the realm; an rpm listing with no agent package fails the pass there.
  if (f.unitExists && f.rpmFamily) {
    if (!f.packageList) return PlanAction::fail;
    const bool fipsInstalled = f.packageList->find("-fips") != std::string::npos;
    if (fipsInstalled != f.fipsRealm) return PlanAction::fipsSwap;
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
