// `coverage`: target version -> instances of a fleet for one document.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/rollout/inventory.h"
#include "tools/rollout/report_format.h"

namespace telvar::rollout {

struct CoverageRow {
  std::string version;
  size_t selected = 0;  // by a rollout entry
  size_t stable = 0;    // by the stable version, no entry selecting
  std::set<std::string> packages;
};

struct Coverage {
  size_t instances = 0;
  size_t skippedLines = 0;
  std::vector<CoverageRow> rows;                           // highest version first
  std::vector<InstanceRef> stable;                         // every instance no entry selects
  std::map<std::string, std::vector<InstanceRef>> errors;  // no decision, by message
};

Coverage coverageOf(const VersionInfoV2& doc, const Inventory& inventory);

void printCoverageTable(std::ostream& out, const Coverage& c);
void printCoverageJson(std::ostream& out, const Coverage& c);

}  // namespace telvar::rollout
