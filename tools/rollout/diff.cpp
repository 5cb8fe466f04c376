/*
 * Decides the whole fleet twice, once per document, and groups the instances whose target text
 * differs by the pair of old and new target. The first pass only records targets; the second
 * compares against them by position. The printers show the groups and the change count, and word
 * the --max-changed gate without enforcing it.
 */
#include "tools/rollout/diff.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tools/rollout/fleet_outcome.h"

namespace telvar::rollout {

FleetDiff diffOf(const VersionInfoV2& oldDoc, const VersionInfoV2& newDoc, const Inventory& inventory) {
  FleetDiff d;
  d.instances = inventory.instances.size();
  d.skippedLines = inventory.skipped.size();
  std::vector<std::string> before;
  before.reserve(inventory.instances.size());
  decideFleet(oldDoc, inventory.instances,
              [&](const FleetInstance&, const Outcome& o) { before.push_back(o.target()); });
  std::map<std::pair<std::string, std::string>, std::vector<InstanceRef>> groups;
  size_t i = 0;
  decideFleet(newDoc, inventory.instances, [&](const FleetInstance& inst, const Outcome& o) {
    std::string after = o.target();
    // Pairs the two passes by position, so both must visit the instances in the same order. The
    // index advances before the equality test, because unchanged instances use up a slot too. Each
    // slot is read once, which is why its string can be moved into the group key below.
    std::string& from = before[i++];
    // Targets are compared as text, so going from a version to an error counts as a change, while
    // the same error on both sides does not.
    if (from == after) return;
    groups[{std::move(from), std::move(after)}].push_back({inst.who.instance, inst.line});
    d.changed++;
  });
  // Map keys are const, so the two strings are copied; only the instance list is moved.
  for (auto& [key, refs] : groups) d.groups.push_back({key.first, key.second, std::move(refs)});
  // Groups of equal size keep the map's order, by from and then to.
  std::stable_sort(d.groups.begin(), d.groups.end(),
                   [](const DiffGroup& a, const DiffGroup& b) { return a.instances.size() > b.instances.size(); });
  return d;
}

namespace {

// The limit is inclusive: with a maximum of 5, 5 changes are within it and 6 are more. With no
// gate the text is empty and the summary line reads on without it.
std::string gateText(const FleetDiff& d, std::optional<size_t> maxChanged) {
  if (!maxChanged) return "";
  return d.changed > *maxChanged ? fmt::format(" (more than --max-changed {})", *maxChanged)
                                 : fmt::format(" (within --max-changed {})", *maxChanged);
}

std::string versionText(const std::string& v) { return v.empty() ? "(empty)" : v; }

}  // namespace

void printDiffTable(std::ostream& out, const FleetDiff& d, std::optional<size_t> maxChanged) {
  // With no changes the table and its blank line are left out and only the summary is printed.
  if (!d.groups.empty()) {
    Table table({"FROM", "TO", "INSTANCES"});
    for (const auto& g : d.groups)
      table.add({versionText(g.from), versionText(g.to), fmt::to_string(g.instances.size())});
    table.print(out);
    for (const auto& g : d.groups) {
      out << fmt::format("\n{} -> {}:\n", versionText(g.from), versionText(g.to));
      printSome(out, g.instances, 5);
    }
    out << "\n";
  }
  out << fmt::format("{} of {} change target version{}; {} skipped\n", d.changed, plural(d.instances, "instance"),
                     gateText(d, maxChanged), plural(d.skippedLines, "inventory line"));
}

void printDiffJson(std::ostream& out, const FleetDiff& d, std::optional<size_t> maxChanged) {
  nlohmann::ordered_json j;
  j["instances"] = d.instances;
  j["skippedLines"] = d.skippedLines;
  j["changed"] = d.changed;
  // Both keys are absent without a gate, so a reader can tell "no limit given" from "limit not
  // exceeded". The comparison must stay the same as in gateText.
  if (maxChanged) {
    j["maxChanged"] = *maxChanged;
    j["exceeded"] = d.changed > *maxChanged;
  }
  j["groups"] = nlohmann::ordered_json::array();
  for (const auto& g : d.groups)
    j["groups"].push_back(
        {{"from", g.from}, {"to", g.to}, {"count", g.instances.size()}, {"instances", refsJson(g.instances)}});
  printJson(out, j);
}

}  // namespace telvar::rollout
