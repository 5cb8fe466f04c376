// Synthetic fleets and rollout documents for the benchmark and the tests:
// instances spread over tenancies, compartments and tag values, and entries
// that select them by every kind of selector, all from one seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace telvar::rollout {

struct FleetShape {
  size_t instances = 100000;
  size_t entries = 1000;  // rollout entries, spread over the lists of three OSes
  size_t tenancies = 2000;
  size_t compartments = 10000;
  size_t tagValues = 200;  // values of the "ring" and "team" tags
  uint32_t seed = 1;
};

// The document; revision 1 moves every tenth entry to another version and
// drops every fiftieth, as a new revision of a rollout would.
void writeDocument(std::ostream& out, const FleetShape& shape, int revision);

// The inventory, one JSON line per instance.
void writeInventory(std::ostream& out, const FleetShape& shape);

}  // namespace telvar::rollout
