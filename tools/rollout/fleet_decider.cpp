#include "tools/rollout/fleet_decider.h"

#include <algorithm>
#include <optional>

namespace telvar::rollout {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Learns from the decision itself which rollout list it consults for a platform.
class ListProbe : public TargetingTrace {
 public:
  std::string key;
  const std::vector<PostStableVersionInfo>* list = nullptr;
  void listChosen(std::string_view k, const std::vector<PostStableVersionInfo>* l) override {
    key = std::string(k);
    list = l;
  }
};

// The first entry (in list order) each selector belongs to.
void keepFirst(std::unordered_map<std::string, uint32_t>& m, const std::string& k, uint32_t entry) {
  m.emplace(k, entry);
}

}  // namespace

// Every way an entry selects an instance, as a lookup: an identifier in the
// entry's lists, an unrestricted tag target, or a restricted tag target
// together with an identifier of its own lists. Each hit certainly selects,
// so the first entry hit is the one the decision picks.
struct FleetDecider::ListIndex {
  struct TagSelectors {
    uint32_t unrestricted = kNone;
    std::unordered_map<std::string, uint32_t> restricted[3];  // by QrnKind
  };

  const std::vector<PostStableVersionInfo>* list = nullptr;
  std::string key;
  std::unordered_map<std::string, uint32_t> ids[3];                                     // by QrnKind
  std::unordered_map<std::string, std::unordered_map<std::string, TagSelectors>> tags;  // key -> value

  // The document cut down to this OS and this list, refilled per instance
  // with the one candidate entry.
  VersionInfoV2 scratch;
  std::vector<PostStableVersionInfo>* scratchList = nullptr;

  static const std::vector<std::string>& idsOf(const TargetQRNInfo& info, int kind) {
    return kind == 0 ? info.tenancyQRNList : kind == 1 ? info.compartmentQRNList : info.instanceQRNList;
  }

  ListIndex(const std::string& osName, const VersionInfoOSSpecific& os, std::string k,
            const std::vector<PostStableVersionInfo>* l)
      : list(l), key(std::move(k)) {
    for (uint32_t e = 0; e < list->size(); e++) {
      const PostStableVersionInfo& entry = (*list)[e];
      for (int kind = 0; kind < 3; kind++)
        for (const auto& id : idsOf(entry.targetQRNInfo, kind)) keepFirst(ids[kind], id, e);
      for (const auto& tag : entry.freeformTagInfoList) {
        TagSelectors& sel = tags[tag.tagKey][tag.tagVal];
        if (!tag.isQRNRestricted) {
          sel.unrestricted = std::min(sel.unrestricted, e);
          continue;
        }
        for (int kind = 0; kind < 3; kind++)
          for (const auto& id : idsOf(tag.targetQRNInfo, kind)) keepFirst(sel.restricted[kind], id, e);
      }
    }
    VersionInfoOSSpecific& cut = scratch.versionInfoComposite[osName];
    cut.prefix = os.prefix;
    cut.stableVersion = os.stableVersion;
    scratchList = &cut.postStableVersionComposite[key];
  }

  uint32_t firstSelecting(const InstanceIdentity& who) const {
    const std::string* mine[3] = {&who.tenancy, &who.compartment, &who.instance};
    uint32_t best = kNone;
    auto hit = [&](const std::unordered_map<std::string, uint32_t>& m, const std::string& k) {
      if (auto it = m.find(k); it != m.end()) best = std::min(best, it->second);
    };
    for (int kind = 0; kind < 3; kind++) hit(ids[kind], *mine[kind]);
    for (const auto& [k, v] : who.tags) {
      auto byKey = tags.find(k);
      if (byKey == tags.end()) continue;
      auto byValue = byKey->second.find(v);
      if (byValue == byKey->second.end()) continue;
      const TagSelectors& sel = byValue->second;
      best = std::min(best, sel.unrestricted);
      for (int kind = 0; kind < 3; kind++) hit(sel.restricted[kind], *mine[kind]);
    }
    return best;
  }
};

FleetDecider::FleetDecider(const VersionInfoV2& doc) : doc_(doc) {}
FleetDecider::~FleetDecider() = default;

FleetDecider::ListIndex* FleetDecider::indexFor(const TargetPlatform& platform) {
  auto slot = lists_.try_emplace(std::pair(platform.osName, platform.osVersion));
  if (!slot.second) return slot.first->second.get();
  ListProbe probe;
  auto probed = decideTarget(doc_, platform, InstanceIdentity{}, &probe);
  if (probed && probe.list && !probe.list->empty()) {
    const VersionInfoOSSpecific& os = doc_.versionInfoComposite.at(platform.osName);
    slot.first->second = std::make_unique<ListIndex>(platform.osName, os, probe.key, probe.list);
  }
  return slot.first->second.get();
}

base::Result<TargetDecision> FleetDecider::decide(const TargetPlatform& platform, const InstanceIdentity& who) {
  ListIndex* index = indexFor(platform);
  // No OS entry or no entries to choose from: the whole decision is a lookup.
  if (!index) return decideTarget(doc_, platform, who);

  uint32_t first = index->firstSelecting(who);
  index->scratchList->resize(first == kNone ? 0 : 1);
  if (first != kNone) (*index->scratchList)[0] = (*index->list)[first];
  auto decision = decideTarget(index->scratch, platform, who);
  if (!decision) return decision;
  // The index names only entries that select; anything else is a fault of
  // the index, and the whole list gives the answer.
  if (decision->rolloutKey != index->key || decision->entryIndex.has_value() != (first != kNone))
    return decideTarget(doc_, platform, who);
  if (decision->entryIndex) decision->entryIndex = first;
  return decision;
}

}  // namespace telvar::rollout
