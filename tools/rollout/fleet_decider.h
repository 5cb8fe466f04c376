// The plugin's decision for many instances against one document.
//
// The decision is first-match in document order, and an entry can select an
// instance only when one of its identifier lists names the instance's
// tenancy, compartment or instance, or one of its tag targets names a tag
// the instance carries with that value. An index over each rollout list
// picks those candidate entries per instance; decideTarget then runs over a
// copy of the list that holds only them, in order. Entries left out cannot
// select, so the result is the one decideTarget gives on the whole list, at
// a cost that does not grow with the document.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/common/base/error.h"
#include "plugins/telvar/targeting.h"

namespace telvar::rollout {

class FleetDecider {
 public:
  explicit FleetDecider(const VersionInfoV2& doc);
  ~FleetDecider();

  // What decideTarget(doc, platform, who) gives; entryIndex refers to the
  // document's own list.
  base::Result<TargetDecision> decide(const TargetPlatform& platform, const InstanceIdentity& who);

 private:
  struct ListIndex;
  ListIndex* indexFor(const TargetPlatform& platform);

  const VersionInfoV2& doc_;
  // Per OS name and rollout key chosen; null when the OS has no list to index.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ListIndex>> lists_;
};

}  // namespace telvar::rollout
