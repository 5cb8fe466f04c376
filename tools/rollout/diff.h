// `diff`: the instances whose target version changes when NEW replaces OLD
// (the blast radius of publishing NEW), grouped by from -> to.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/rollout/inventory.h"
#include "tools/rollout/report_format.h"

namespace telvar::rollout {

struct DiffGroup {
  std::string from, to;  // versions, or "error: ..." where no decision is taken
  std::vector<InstanceRef> instances;
};

struct FleetDiff {
  size_t instances = 0;
  size_t skippedLines = 0;
  size_t changed = 0;
  std::vector<DiffGroup> groups;  // most instances first
};

FleetDiff diffOf(const VersionInfoV2& oldDoc, const VersionInfoV2& newDoc, const Inventory& inventory);

// maxChanged: the gate, printed beside the count when given.
void printDiffTable(std::ostream& out, const FleetDiff& d, std::optional<size_t> maxChanged);
void printDiffJson(std::ostream& out, const FleetDiff& d, std::optional<size_t> maxChanged);

}  // namespace telvar::rollout
