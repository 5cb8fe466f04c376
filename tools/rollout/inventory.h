// The fleet inventory: JSON lines, one instance per line, for example
//   {"instance":"qrn.instance..a","compartment":"qrn.compartment..b","tenancy":"qrn.tenancy..c",
//    "tags":{"ring":"canary"},"os":"Vexlin Linux Server","osVersion":"8.6","realm":"qx1"}
// "tags" and "realm" may be absent (no tags; no region information).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "plugins/telvar/targeting.h"

namespace telvar::rollout {

struct FleetInstance {
  size_t line = 0;
  InstanceIdentity who;   // identifiers, tags and realm key
  std::string os;         // as the OS identification reports it
  std::string osVersion;  // as the release file has it ("8.6", "22.04")
};

struct Inventory {
  std::vector<FleetInstance> instances;
  // One line per skipped inventory line: "FILE:LINE: missing ...; skipped".
  std::vector<std::string> skipped;
};

// Reads the inventory at path. A line that is not a JSON object fails the
// whole read with "FILE:LINE:COLUMN: ..."; a line with missing or mistyped
// fields is skipped and reported; blank lines are ignored.
base::Result<Inventory> readInventory(const std::string& path);

}  // namespace telvar::rollout
