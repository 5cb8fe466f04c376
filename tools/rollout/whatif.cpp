#include "tools/rollout/whatif.h"

#include <fmt/format.h>

#include "plugins/telvar/targeting_recorder.h"
#include "tools/rollout/platform.h"

namespace telvar::rollout {
namespace {

constexpr const char* kListName[] = {"tenancyQRNList", "compartmentQRNList", "instanceQRNList"};

// Why one entry did not select the instance.
std::string whyNot(const PostStableVersionInfo& entry, const EntryRecord& record) {
  std::vector<std::string> reasons;
  const std::vector<std::string>* lists[] = {&entry.targetQRNInfo.tenancyQRNList,
                                             &entry.targetQRNInfo.compartmentQRNList,
                                             &entry.targetQRNInfo.instanceQRNList};
  std::vector<std::string> named;
  for (int kind = 0; kind < 3; kind++)
    if (!lists[kind]->empty()) named.push_back(fmt::format("{} ({})", kListName[kind], lists[kind]->size()));
  reasons.push_back(named.empty() ? "no identifier lists" : fmt::format("not named in {}", fmt::join(named, ", ")));
  if (record.tagTargets.empty()) reasons.push_back("no tag targets");
  for (const auto& tag : record.tagTargets) {
    if (!tag.instanceValue) {
      reasons.push_back(fmt::format("tag {}: not carried (wanted {:?})", tag.key, tag.expected));
    } else if (!tag.equal) {
      reasons.push_back(fmt::format("tag {}: {:?}, wanted {:?}", tag.key, *tag.instanceValue, tag.expected));
    } else {
      reasons.push_back(
          fmt::format("tag {}={} matches, but its restriction lists do not name the instance", tag.key, tag.expected));
    }
  }
  return fmt::format("{}", fmt::join(reasons, "; "));
}

// What made the selecting entry select the instance.
std::string why(const EntryRecord& record) {
  if (record.matchedBy) return fmt::format("its {} names the instance", kListName[static_cast<int>(*record.matchedBy)]);
  for (const auto& tag : record.tagTargets)
    if (tag.equal && (!tag.restricted || tag.restrictionComplied.value_or(false)))
      return fmt::format("tag {}={}{}", tag.key, tag.expected,
                         tag.restricted ? ", restricted to lists naming the instance" : "");
  return "";
}

}  // namespace

base::Result<void> printWhatIf(std::ostream& out, const Document& doc, const WhatIf& q) {
  auto platform = platformFor(q.osName, q.osVersionText);
  if (!platform) return base::Fail(platform.error());
  TargetingRecorder recorder;
  auto decision = decideTarget(doc.info, *platform, q.who, &recorder);
  if (!decision) return base::Fail(decision.error());

  auto listNode = decision->rolloutKey.empty() ? std::nullopt : rolloutListNode(doc, q.osName, decision->rolloutKey);
  auto entryRef = [&](size_t i) {
    int line = lineOf(item(listNode, i));
    return line > 0 ? fmt::format("entry {} (line {})", i + 1, line) : fmt::format("entry {}", i + 1);
  };
  out << fmt::format("instance      {}\n", q.who.instance);
  out << fmt::format("platform      {} {} (general version {}, {} packages){}\n", q.osName, q.osVersionText,
                     platform->osVersion, platform->packageExtension,
                     q.who.realmKey.empty() ? ", no realm" : ", realm " + q.who.realmKey);
  out << fmt::format("rollout list  {}\n", decision->rolloutKey.empty() ? "(none)" : decision->rolloutKey);
  std::string selectedBy = "no entry: the stable version";
  if (decision->entryIndex) {
    selectedBy = entryRef(*decision->entryIndex);
    if (!recorder.entries.empty() && recorder.entries.back().selected)
      selectedBy += ": " + why(recorder.entries.back());
  }
  out << fmt::format("selected by   {}\n", selectedBy);
  out << fmt::format("version       {}\n", decision->version);
  out << fmt::format("bucket        {}\n", decision->bucket);
  out << fmt::format("package       {}\n", decision->packageName);
  out << fmt::format("fallback      {}\n", decision->fallbackPackageName);
  if (!q.explain || recorder.entries.empty()) return {};

  const auto& list = doc.info.versionInfoComposite.at(q.osName).postStableVersionComposite.at(decision->rolloutKey);
  out << "\nwhy earlier entries did not select it:\n";
  for (const EntryRecord& record : recorder.entries) {
    if (record.selected) break;
    out << fmt::format("  {}, version {}: {}\n", entryRef(record.index), record.agentVersion,
                       whyNot(list[record.index], record));
  }
  return {};
}

}  // namespace telvar::rollout
