/*
 * Produces synthetic test data: a YAML rollout document and a JSON-lines inventory, both drawn
 * from seeded generators, so on one standard library the same shape gives the same text. The two
 * writers share the OS table and the identifier formatters; with one shape, the instances a
 * document names are ones the inventory holds. Each call owns its generator, so they can run alone
 * or in either order. Tenancies, compartments and tag values must be at least 1, since they bound
 * the random picks.
 */
#include "tools/rollout/fleet_generator.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace telvar::rollout {
namespace {

// One operating system of the fleet. The inventory draws from versions and the document from
// lists, and the two need not line up: CentOS reports 8.5 but has neither an "8" nor a "default"
// list.
struct Os {
  const char* name;
  const char* prefix;
  std::vector<const char*> versions;  // release versions instances report
  std::vector<const char*> lists;     // rollout list keys
};

const std::vector<Os>& oses() {
  static const std::vector<Os> all = {
      {"Vexlin Linux Server", "vx-agent-", {"8.6", "8.9", "9.2"}, {"8", "9", "default"}},
      {"Ubuntu", "ub-agent-", {"20.04", "22.04"}, {"22", "default"}},
      {"CentOS Linux", "cx-agent-", {"7.9", "8.5"}, {"7"}},
  };
  return all;
}

std::string tenancy(size_t n) { return fmt::format("qrn.tenancy.qx1..t{:06}", n); }
std::string compartment(size_t n) { return fmt::format("qrn.compartment.qx1..c{:06}", n); }
std::string instance(size_t n) { return fmt::format("qrn.instance.qx1..i{:07}", n); }

// Picks of count values below n.
template <class F>
std::string pickList(std::mt19937& rng, size_t count, size_t n, F name) {
  // Picks are independent, so a list may name one identifier twice. n must be at least 1, because
  // n - 1 wraps around for 0.
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  std::string out = "[";
  for (size_t i = 0; i < count; i++) out += (i ? ", " : "") + name(pick(rng));
  return out + "]";
}

}  // namespace

void writeDocument(std::ostream& out, const FleetShape& shape, int revision) {
  // Seeded differently from the inventory (7920 against 1 for seed 1), so the two random streams
  // do not run in step.
  std::mt19937 rng(shape.seed * 7919 + 1);
  std::uniform_int_distribution<int> percent(0, 99);
  out << "versionInfoComposite:\n";
  size_t entry = 0;
  for (size_t o = 0; o < oses().size(); o++) {
    const Os& os = oses()[o];
    out << fmt::format("  {}:\n    prefix: {}\n    stableVersion: \"1.{}.0\"\n    postStableVersionComposite:\n",
                       os.name, os.prefix, o);
    // The first shares take the remainder: 1000 entries over three OSes give 334, 333 and 333, and
    // 334 over three lists give 112, 111 and 111.
    size_t share = shape.entries / oses().size() + (o < shape.entries % oses().size() ? 1 : 0);
    for (size_t l = 0; l < os.lists.size(); l++) {
      out << fmt::format("      \"{}\":\n", os.lists[l]);
      size_t inList = share / os.lists.size() + (l < share % os.lists.size() ? 1 : 0);
      for (size_t i = 0; i < inList; i++, entry++) {
        // Draw everything whatever the revision, so both revisions share the same targets.
        int kind = percent(rng);
        std::string tenancies = pickList(rng, 2, shape.tenancies, tenancy);
        std::string compartments = pickList(rng, 3, shape.compartments, compartment);
        std::string instances = pickList(rng, 10, shape.instances, instance);
        std::string ring = fmt::format("r{}", rng() % shape.tagValues);
        std::string team = fmt::format("team{}", rng() % shape.tagValues);
        std::string restrictTo = pickList(rng, 5, shape.tenancies, tenancy);
        // Entry numbers run on across lists and OSes, and continue still advances them, so
        // dropping entry 49 leaves entry 50 with its number and targets.
        if (revision == 1 && entry % 50 == 49) continue;
        std::string version = fmt::format("2.{}.{}", entry / 100, entry % 100);
        if (revision == 1 && entry % 10 == 0) version = fmt::format("3.{}.{}", entry / 100, entry % 100);
        out << fmt::format("        - agentVersion: \"{}\"\n", version);
        // Bands of kind: 0-19 tenancies, 20-39 compartments, 40-59 instances. Tags start at 50, so
        // 50-59 has both instances and tags; 50-79 writes ring and team, 80-99 team alone.
        if (kind < 60) {
          out << "          targetQRNInfo:\n";
          if (kind < 20)
            out << "            tenancyQRNList: " << tenancies << "\n";
          else if (kind < 40)
            out << "            compartmentQRNList: " << compartments << "\n";
          else
            out << "            instanceQRNList: " << instances << "\n";
        }
        if (kind >= 50) {
          out << "          freeformTagInfoList:\n";
          if (kind < 80) out << fmt::format("            - {{tagKey: ring, tagVal: {}}}\n", ring);
          out << fmt::format(
              "            - {{tagKey: team, tagVal: {}, isQRNRestricted: true, targetQRNInfo: {{tenancyQRNList: "
              "{}}}}}\n",
              team, restrictTo);
        }
      }
    }
  }
}

void writeInventory(std::ostream& out, const FleetShape& shape) {
  std::mt19937 rng(shape.seed);
  std::uniform_int_distribution<size_t> pickTenancy(0, shape.tenancies - 1);
  std::uniform_int_distribution<size_t> pickCompartment(0, shape.compartments - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (size_t i = 0; i < shape.instances; i++) {
    const Os& os = oses()[rng() % oses().size()];
    const char* version = os.versions[rng() % os.versions.size()];
    std::string tags;
    if (percent(rng) < 30) tags += fmt::format("\"ring\":\"r{}\"", rng() % shape.tagValues);
    if (percent(rng) < 30)
      tags += fmt::format("{}\"team\":\"team{}\"", tags.empty() ? "" : ",", rng() % shape.tagValues);
    const char* realm = percent(rng) < 10 ? "qx2" : "qx1";
    // Separate statements fix the order of the two draws; as arguments of one call their order
    // would be unspecified, and the output could vary between compilers.
    std::string c = compartment(pickCompartment(rng));
    std::string t = tenancy(pickTenancy(rng));
    out << fmt::format(
        "{{\"instance\":\"{}\",\"compartment\":\"{}\",\"tenancy\":\"{}\",\"tags\":{{{}}},\"os\":\"{}\","
        "\"osVersion\":\"{}\",\"realm\":\"{}\"}}\n",
        instance(i), c, t, tags, os.name, version, realm);
  }
}

}  // namespace telvar::rollout
