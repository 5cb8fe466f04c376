/*
 * Runs one document's decider over an inventory, resolving each instance's platform first; a
 * failure in either step becomes the outcome's error text, so no instance goes unvisited.
 */
#include "tools/rollout/fleet_outcome.h"

#include "tools/rollout/fleet_decider.h"
#include "tools/rollout/platform.h"

namespace telvar::rollout {

void decideFleet(const VersionInfoV2& doc, const std::vector<FleetInstance>& fleet,
                 const std::function<void(const FleetInstance&, const Outcome&)>& visit) {
  FleetDecider decider(doc);
  PlatformCache platforms;
  // Reused for the whole fleet and reset each turn, so a visitor must copy whatever it keeps.
  Outcome outcome;
  for (const FleetInstance& inst : fleet) {
    outcome.decision.reset();
    outcome.error.clear();
    const auto& platform = platforms.get(inst.os, inst.osVersion);
    if (!platform) {
      outcome.error = platform.error().message();
      visit(inst, outcome);
      continue;
    }
    auto decision = decider.decide(*platform, inst.who);
    if (decision)
      outcome.decision = std::move(*decision);
    else
      outcome.error = decision.error().message();
    visit(inst, outcome);
  }
}

}  // namespace telvar::rollout
