// One document's decision for every instance of an inventory.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "plugins/telvar/targeting.h"
#include "tools/rollout/inventory.h"

namespace telvar::rollout {

// The decision for one instance, or why the plugin would take none (an OS the
// document does not define, an unsupported OS, a version text that is not a
// number).
struct Outcome {
  std::optional<TargetDecision> decision;
  std::string error;

  // The version, or "error: <message>" when there is no decision.
  std::string target() const { return decision ? decision->version : "error: " + error; }
};

// Calls visit(instance, outcome) for every instance, in inventory order.
void decideFleet(const VersionInfoV2& doc, const std::vector<FleetInstance>& fleet,
                 const std::function<void(const FleetInstance&, const Outcome&)>& visit);

}  // namespace telvar::rollout
