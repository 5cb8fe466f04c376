/*
 * Tallies the decisions for a fleet under one document and prints the tally as a table or as JSON.
 * coverageOf gets each outcome through a callback from decideFleet and files it either under its
 * error message or in the row of its target version. Both printers read only the finished
 * Coverage, so they report the same numbers.
 */
#include "tools/rollout/coverage.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugins/telvar/semver.h"
#include "tools/rollout/fleet_outcome.h"
#include "tools/rollout/report_format.h"

namespace telvar::rollout {

Coverage coverageOf(const VersionInfoV2& doc, const Inventory& inventory) {
  Coverage c;
  c.instances = inventory.instances.size();
  c.skippedLines = inventory.skipped.size();
  // Keyed by version so that instances reaching the same version by different entries or lists
  // share a row; the map is flattened into c.rows once all are counted.
  std::map<std::string, CoverageRow> rows;
  decideFleet(doc, inventory.instances, [&](const FleetInstance& inst, const Outcome& o) {
    InstanceRef ref{inst.who.instance, inst.line};
    if (!o.decision) {
      c.errors[o.error].push_back(std::move(ref));
      return;
    }
    CoverageRow& row = rows[o.decision->version];
    row.version = o.decision->version;
    // A set, because one version can be reached under more than one package name.
    row.packages.insert(o.decision->packageName);
    // Without an entry index the version came from the stable fallback. Such instances are counted
    // in the row and also listed by name in c.stable.
    if (o.decision->entryIndex) {
      row.selected++;
    } else {
      row.stable++;
      c.stable.push_back(std::move(ref));
    }
  });
  for (auto& [version, row] : rows) c.rows.push_back(std::move(row));
  // The map yields string order, "1.10.0", "1.2.0", "1.9.0"; comparing as versions gives 1.10.0,
  // 1.9.0, 1.2.0. Being stable, the sort keeps string order between versions that compare equal.
  std::stable_sort(c.rows.begin(), c.rows.end(), [](const CoverageRow& a, const CoverageRow& b) {
    return semver::Compare("v" + a.version, "v" + b.version) > 0;
  });
  return c;
}

// An empty target version shows as "(empty)" so the cell is not blank; the JSON keeps the empty
// string.
void printCoverageTable(std::ostream& out, const Coverage& c) {
  Table table({"TARGET", "INSTANCES", "BY ENTRY", "STABLE", "PACKAGES"});
  for (const auto& r : c.rows)
    table.add({r.version.empty() ? "(empty)" : r.version, fmt::to_string(r.selected + r.stable),
               fmt::to_string(r.selected), fmt::to_string(r.stable), fmt::format("{}", fmt::join(r.packages, " "))});
  table.print(out);
  out << fmt::format("\nfall through to the stable version: {}\n", plural(c.stable.size(), "instance"));
  printSome(out, c.stable);
  for (const auto& [message, refs] : c.errors) {
    out << fmt::format("\nno decision ({}): {}\n", plural(refs.size(), "instance"), message);
    printSome(out, refs);
  }
  // Skipped lines are counted apart and are not part of the instance total.
  out << fmt::format("\n{}; {} skipped\n", plural(c.instances, "instance"), plural(c.skippedLines, "inventory line"));
}

void printCoverageJson(std::ostream& out, const Coverage& c) {
  nlohmann::ordered_json j;
  j["instances"] = c.instances;
  j["skippedLines"] = c.skippedLines;
  j["targets"] = nlohmann::ordered_json::array();
  for (const auto& r : c.rows)
    j["targets"].push_back({{"version", r.version},
                            {"instances", r.selected + r.stable},
                            {"byEntry", r.selected},
                            {"stable", r.stable},
                            {"packages", r.packages}});
  j["stable"] = refsJson(c.stable);
  j["errors"] = nlohmann::ordered_json::array();
  for (const auto& [message, refs] : c.errors)
    j["errors"].push_back({{"error", message}, {"instances", refsJson(refs)}});
  printJson(out, j);
}

}  // namespace telvar::rollout
