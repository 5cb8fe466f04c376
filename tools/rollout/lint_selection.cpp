// Which entries of a rollout list can be selected at all.
//
// An entry selects an instance through its selectors: each listed tenancy,
// compartment or instance identifier, each unrestricted tag target (key and
// value), and each pair of a restricted tag target with one identifier of
// its own lists. A selector is covered when every instance it selects is
// already selected by an earlier entry of the same list. Identifiers, tags
// and the three kinds of identifier vary independently of each other as far
// as the decision is concerned, so an instance that carries only what the
// selector names (and fresh values for everything else) escapes every
// earlier entry unless one of these holds:
//   tenancy s            <- an earlier entry lists tenancy s
//   tag k=v              <- an earlier unrestricted tag target k=v
//   tag k=v, tenancy s   <- tenancy s listed earlier, or an earlier tag
//                           target k=v unrestricted or restricted to s
// (compartments and instances alike). The test is exact for that model: an
// entry is reported unreachable only when every one of its selectors is
// covered, and never because of what a real fleet happens to hold.
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "tools/rollout/lint_rules.h"

namespace telvar::rollout {
namespace {

enum Kind { Tenancy, Compartment, Instance };
constexpr const char* kKindName[] = {"tenancy", "compartment", "instance"};
constexpr const char* kListName[] = {"tenancyQRNList", "compartmentQRNList", "instanceQRNList"};

const std::vector<std::string>& idList(const TargetQRNInfo& info, int kind) {
  return kind == Tenancy ? info.tenancyQRNList : kind == Compartment ? info.compartmentQRNList : info.instanceQRNList;
}

// What the earlier entries select: the first entry (0-based) for each.
struct Covered {
  std::map<std::string, size_t> ids[3];
  std::map<std::pair<std::string, std::string>, size_t> tags;
  std::map<std::tuple<std::string, std::string, int, std::string>, size_t> restricted;

  template <class M, class K>
  static void first(M& m, const K& k, size_t entry) {
    m.emplace(k, entry);
  }
  template <class M, class K>
  static std::optional<size_t> find(const M& m, const K& k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

std::optional<size_t> earliest(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

struct Selector {
  std::optional<YAML::Node> at;  // the identifier or tag target node
  std::string what;              // "tenancy t-1", "tag ring=Blue for instance i-1"
  std::optional<size_t> coveredBy;
};

}  // namespace

void lintSelection(const Document& doc, const std::string& os, const std::string& key,
                   const std::vector<PostStableVersionInfo>& list, std::vector<Finding>& out) {
  auto listNode = rolloutListNode(doc, os, key);
  auto entryLine = [&](size_t i) { return lineOf(item(listNode, i)); };
  auto entryRef = [&](size_t i) { return fmt::format("entry {} (line {})", i + 1, entryLine(i)); };
  Covered covered;

  for (size_t e = 0; e < list.size(); e++) {
    const PostStableVersionInfo& entry = list[e];
    auto node = item(listNode, e);
    auto ids = node ? lastValue(*node, "targetQRNInfo") : std::nullopt;
    std::vector<Selector> selectors;

    for (int kind = Tenancy; kind <= Instance; kind++) {
      const auto& names = idList(entry.targetQRNInfo, kind);
      auto namesNode = ids ? lastValue(*ids, kListName[kind]) : std::nullopt;
      std::map<std::string, size_t> seen;
      for (size_t j = 0; j < names.size(); j++) {
        auto at = item(namesNode, j);
        if (auto [it, fresh] = seen.emplace(names[j], j); !fresh) {
          addFinding(out, at, "duplicate-id",
                     fmt::format("{} {} is listed twice in this entry (first at line {})", kKindName[kind], names[j],
                                 lineOf(item(namesNode, it->second))));
          continue;
        }
        selectors.push_back(
            {at, fmt::format("{} {}", kKindName[kind], names[j]), Covered::find(covered.ids[kind], names[j])});
      }
    }

    auto tagsNode = node ? lastValue(*node, "freeformTagInfoList") : std::nullopt;
    for (size_t t = 0; t < entry.freeformTagInfoList.size(); t++) {
      const FreeformTagInfo& tag = entry.freeformTagInfoList[t];
      auto at = item(tagsNode, t);
      auto byTag = Covered::find(covered.tags, std::pair(tag.tagKey, tag.tagVal));
      if (!tag.isQRNRestricted) {
        selectors.push_back({at, fmt::format("tag {}={}", tag.tagKey, tag.tagVal), byTag});
        continue;
      }
      for (int kind = Tenancy; kind <= Instance; kind++)
        for (const auto& id : idList(tag.targetQRNInfo, kind)) {
          auto by = earliest(byTag, Covered::find(covered.ids[kind], id));
          by = earliest(by, Covered::find(covered.restricted, std::tuple(tag.tagKey, tag.tagVal, kind, id)));
          selectors.push_back(
              {at, fmt::format("tag {}={} for {} {}", tag.tagKey, tag.tagVal, kKindName[kind], id), by});
        }
    }

    bool allCovered = true;
    std::set<size_t> coverers;
    for (const auto& s : selectors) {
      if (s.coveredBy)
        coverers.insert(*s.coveredBy);
      else
        allCovered = false;
    }
    if (selectors.empty()) {
      addFinding(out, node, "unreachable",
                 fmt::format("entry {} ({}) can never be selected: it names no identifier and no tag target that can "
                             "match",
                             e + 1, entry.agentVersion));
    } else if (allCovered) {
      std::vector<std::string> refs;
      for (size_t c : coverers) refs.push_back(entryRef(c));
      addFinding(out, node, "unreachable",
                 fmt::format("entry {} ({}) can never be selected: {} already select{} every identity it names", e + 1,
                             entry.agentVersion, fmt::join(refs, ", "), refs.size() == 1 ? "s" : ""));
    } else {
      for (const auto& s : selectors)
        if (s.coveredBy)
          addFinding(out, s.at, "duplicate-id",
                     fmt::format("{} is already selected by {}, which comes first: this entry never applies to it",
                                 s.what, entryRef(*s.coveredBy)));
    }

    // Only now: an entry does not cover itself.
    for (int kind = Tenancy; kind <= Instance; kind++)
      for (const auto& id : idList(entry.targetQRNInfo, kind)) Covered::first(covered.ids[kind], id, e);
    for (const auto& tag : entry.freeformTagInfoList) {
      if (!tag.isQRNRestricted) {
        Covered::first(covered.tags, std::pair(tag.tagKey, tag.tagVal), e);
        continue;
      }
      for (int kind = Tenancy; kind <= Instance; kind++)
        for (const auto& id : idList(tag.targetQRNInfo, kind))
          Covered::first(covered.restricted, std::tuple(tag.tagKey, tag.tagVal, kind, id), e);
    }
  }
}

}  // namespace telvar::rollout
