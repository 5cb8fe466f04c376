/*
 * Picks the agent version for one instance from a rollout document, then derives the bucket and
 * package names from it. decideTarget finds the OS entry, chooses one rollout list and walks it in
 * order, trying the identifier lists of an entry before its tags. A restricted tag goes back
 * through complyTargetQRNInfo with lists of its own. The functions share no state, and the
 * optional trace sees the steps without being able to alter the outcome.
 */
#include "plugins/telvar/targeting.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvar {
namespace {

// Joined without a separator, so the prefix has to end in its own: "vx-agent-" gives
// "vx-agent-bucket".
constexpr std::string_view kBucketSuffix = "bucket";
constexpr std::string_view kDefaultRolloutKey = "default";
constexpr std::string_view kFipsSuffix = "-fips";
// Doubled "a" on purpose: this is the name the package objects are published under.
constexpr std::string_view kFallbackArch = ".noaarch";
// The architecture whose packages carry no architecture in their names.
constexpr std::string_view kUnnamedArch = "amd64";

}  // namespace

// An empty realm key is not in the list, so an instance without region information gets the plain
// names.
bool isFipsRealm(std::string_view realmKey) {
  return std::find(fipsRealmKeys.begin(), fipsRealmKeys.end(), realmKey) != fipsRealmKeys.end();
}

// For "vx-agent-", "8", "1.0.0", ".rpm" and "arm64" the names are "vx-agent-8-1.0.0.arm64.rpm" and
// "vx-agent-8-1.0.0.noaarch.rpm". In realm "qx2" the shared stem becomes "vx-agent-8-fips-1.0.0".
PackageNames packageNames(const std::string& prefix, const std::string& osVersion, const std::string& realmKey,
                          const std::string& version, const std::string& packageExtension,
                          std::string_view architecture) {
  std::string stem = prefix + osVersion;
  if (isFipsRealm(realmKey)) stem += kFipsSuffix;
  stem += '-';
  stem += version;
  // A copy, so that the architecture added below stays out of the fallback name, which is built
  // from the stem.
  std::string named = stem;
  if (architecture != kUnnamedArch) {
    named += '.';
    named += architecture;
  }
  return {named + packageExtension, stem + std::string(kFallbackArch) + packageExtension};
}

// Stops at the first equal element, and an empty list gives false. Both exits report
// identifierListFinished, so a trace can pair it with identifierListStarted.
bool contains(const std::vector<std::string>& list, const std::string& qrn, TargetingTrace* trace, QrnKind kind) {
  if (trace) trace->identifierListStarted(kind, qrn);
  for (const auto& listed : list) {
    const bool equal = listed == qrn;
    if (trace) trace->identifierCompared(kind, listed, equal);
    if (equal) {
      if (trace) trace->identifierListFinished(kind, qrn, true);
      return true;
    }
  }
  if (trace) trace->identifierListFinished(kind, qrn, false);
  return false;
}

bool complyTargetQRNInfo(const TargetQRNInfo& info, const InstanceIdentity& who, TargetingTrace* trace) {
  if (trace) trace->identifiersMatchStarted(who);
  // The || short-circuits: after a tenancy match the compartment and instance lists are neither
  // searched nor traced. Three empty lists give false, so an entry without identifiers selects
  // nobody here.
  const bool found = contains(info.tenancyQRNList, who.tenancy, trace, QrnKind::tenancy) ||
                     contains(info.compartmentQRNList, who.compartment, trace, QrnKind::compartment) ||
                     contains(info.instanceQRNList, who.instance, trace, QrnKind::instance);
  if (trace) trace->identifiersMatchFinished(found);
  return found;
}

bool complyFreeformTagInfo(const std::vector<FreeformTagInfo>& tagInfos, const InstanceIdentity& who,
                           TargetingTrace* trace) {
  if (trace) trace->tagsMatchStarted(who.tags);
  for (const auto& target : tagInfos) {
    // A key the instance does not carry never matches, not even an empty expected value.
    auto it = who.tags.find(target.tagKey);
    // The test against end() must come first, because the iterator may not be dereferenced when
    // the key is absent.
    const bool equal = it != who.tags.end() && it->second == target.tagVal;
    if (trace) trace->tagTargetCompared(target, it == who.tags.end() ? nullptr : &it->second, equal);
    if (!equal) continue;
    if (!target.isQRNRestricted) {
      if (trace) trace->tagsMatchFinished(true);
      return true;
    }
    // A restricted tag needs both the equal value and a match in its own lists. Failing the lists
    // does not end the search: a later target of the same entry can still match.
    const bool complied = complyTargetQRNInfo(target.targetQRNInfo, who, trace);
    if (trace) trace->qrnRestrictionResult(target, complied);
    if (complied) {
      if (trace) trace->tagsMatchFinished(true);
      return true;
    }
  }
  if (trace) trace->tagsMatchFinished(false);
  return false;
}

base::Result<TargetDecision> decideTarget(const VersionInfoV2& doc, const TargetPlatform& platform,
                                          const InstanceIdentity& who, TargetingTrace* trace) {
  if (trace) trace->decisionStarted();
  auto os = doc.versionInfoComposite.find(platform.osName);
  if (os == doc.versionInfoComposite.end()) {
    base::Error error(fmt::format("the os {} is not defined in the {}", platform.osName, kVersionInfoV2ObjectName));
    if (trace) trace->osNotDefined(error);
    return base::Fail(std::move(error));
  }
  const VersionInfoOSSpecific& entry = os->second;

  // A list under the general version number wins even when it is empty.
  TargetDecision decision;
  // Null means that no list was found, which differs from a pointer to an empty list. Both lead to
  // the stable version, but the reported key and the trace tell them apart.
  const std::vector<PostStableVersionInfo>* rollout = nullptr;
  // Views a key held by doc, which outlives this call; the decision gets its own copy below.
  std::string_view rolloutKey;
  const auto& lists = entry.postStableVersionComposite;
  if (auto it = lists.find(platform.osVersion); it != lists.end()) {
    rollout = &it->second;
    rolloutKey = it->first;
  } else if (auto def = lists.find(std::string(kDefaultRolloutKey)); def != lists.end()) {
    rollout = &def->second;
    rolloutKey = def->first;
  }
  if (trace) trace->listChosen(rolloutKey, rollout);
  decision.rolloutKey = rolloutKey;

  // Starts at the stable version, so that no list, an empty list and a list without a match need
  // no branch of their own.
  const std::string* version = &entry.stableVersion;
  if (rollout) {
    for (std::size_t i = 0; i < rollout->size(); i++) {
      const PostStableVersionInfo& candidate = (*rollout)[i];
      if (trace) trace->entryExamined(i, candidate);
      // The tags are consulted only when the identifier lists miss.
      if (complyTargetQRNInfo(candidate.targetQRNInfo, who, trace) ||
          complyFreeformTagInfo(candidate.freeformTagInfoList, who, trace)) {
        if (trace) trace->entrySelected(i, candidate);
        decision.entryIndex = i;
        version = &candidate.agentVersion;
        break;
      }
    }
  }
  // Tests the index and not the version text, since a selecting entry may have an empty version,
  // which is still taken.
  if (!decision.entryIndex && trace) trace->stableVersionUsed(entry.stableVersion);

  decision.version = *version;
  decision.bucket = entry.prefix + std::string(kBucketSuffix);
  PackageNames names = packageNames(entry.prefix, platform.osVersion, who.realmKey, *version, platform.packageExtension,
                                    platform.architecture);
  decision.packageName = std::move(names.packageName);
  decision.fallbackPackageName = std::move(names.fallbackPackageName);
  return decision;
}

}  // namespace telvar
