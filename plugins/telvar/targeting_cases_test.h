// The targeting situations the decision's tests cover: one document and a
// table of identities with the answer for each. The rollout tool's tests ask
// the same questions through its command line and expect the same answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/telvar/targeting.h"

namespace telvar {

using QrnIds = std::vector<std::string>;

// The arguments follow the order in which the lists are consulted, so qrnLists({}, {"c-one"})
// names a compartment alone.
inline TargetQRNInfo qrnLists(QrnIds tenancies, QrnIds compartments = {}, QrnIds instances = {}) {
  TargetQRNInfo info;
  info.tenancyQRNList = std::move(tenancies);
  info.compartmentQRNList = std::move(compartments);
  info.instanceQRNList = std::move(instances);
  return info;
}

// A tag target; with restrictedTo, isQRNRestricted and those lists.
inline FreeformTagInfo tagTarget(std::string key, std::string value,
                                 std::optional<TargetQRNInfo> restrictedTo = std::nullopt) {
  // The restriction follows from whether restrictedTo is given, not from what it holds: given but
  // with empty lists, the target is restricted and can match no instance.
  FreeformTagInfo t;
  t.tagKey = std::move(key);
  t.tagVal = std::move(value);
  t.isQRNRestricted = restrictedTo.has_value();
  if (restrictedTo) t.targetQRNInfo = std::move(*restrictedTo);
  return t;
}

// Passing {} for targets leaves the three identifier lists empty, so such an entry can be selected
// by its tags alone.
inline PostStableVersionInfo rolloutEntry(std::string version, TargetQRNInfo targets,
                                          std::vector<FreeformTagInfo> tags = {}) {
  PostStableVersionInfo e;
  e.agentVersion = std::move(version);
  e.targetQRNInfo = std::move(targets);
  e.freeformTagInfoList = std::move(tags);
  return e;
}

// One document that holds every targeting situation.
inline VersionInfoV2 targetingDocument() {
  VersionInfoV2 doc;
  VersionInfoOSSpecific& vx = doc.versionInfoComposite["Vexlin Linux Server"];
  vx.prefix = "vx-agent-";
  vx.stableVersion = "1.0.0";
  // The order is part of the test: wantEntry in kTargetingCases is an index into this list, so an
  // entry inserted in the middle shifts the expected numbers after it. Most versions carry the
  // reason for their selection in the text, which makes a wrong pick easy to read from a failure.
  vx.postStableVersionComposite["8"] = {
      rolloutEntry("2.0.0-tenancy", qrnLists({"t-one"})),
      rolloutEntry("2.1.0-compartment", qrnLists({}, {"c-one"})),
      rolloutEntry("2.2.0-instance", qrnLists({}, {}, {"i-other", "i-one"})),
      rolloutEntry("3.0.0-tag", {}, {tagTarget("ring", "Blue")}),
      rolloutEntry("3.1.0-restricted", {},
                   {tagTarget("team", "red", qrnLists({}, {}, {"i-red"})), tagTarget("carried", "")}),
      rolloutEntry("3.2.0-ids-over-tags", qrnLists({"t-two"}), {tagTarget("never", "matches")}),
      rolloutEntry("", qrnLists({"t-empty"})),
  };
  // Present but empty, so OS version "7" ends at "1.0.0" even for tenancy "t-one", which the
  // default list would select.
  vx.postStableVersionComposite["7"] = {};
  // Names "t-one" just as the list under "8" does, so the version that comes back shows which of
  // the two lists was read.
  vx.postStableVersionComposite["default"] = {rolloutEntry("9.0.0-default", qrnLists({"t-one"}))};
  // Has no rollout lists at all, which exercises the empty rollout key. The version "1.10" would
  // lose its last zero if anything treated it as a number.
  VersionInfoOSSpecific& cx = doc.versionInfoComposite["CentOS Linux"];
  cx.prefix = "cx-";
  cx.stableVersion = "1.10";
  return doc;
}

// The default identifiers match nothing in the document, so a case states just what sets it apart.
// The table uses designated initializers, which must follow the declaration order, so moving a
// field here can break the cases.
struct TargetingCase {
  const char* name;
  std::string osName = "Vexlin Linux Server";
  std::string osVersion = "8";
  std::string tenancy = "t-x";
  std::string compartment = "c-x";
  std::string instance = "i-x";
  std::map<std::string, std::string> tags = {};
  std::string want;  // version, or the error text when wantError
  // Goes with the default osVersion; a case that changes the OS or its version and expects a
  // decision has to set the key as well.
  std::string wantKey = "8";
  // Left empty, it expects the stable version.
  std::optional<std::size_t> wantEntry = std::nullopt;
  bool wantError = false;
};
// Several cases are near misses, such as "T-ONE" and " i-one", that would start to match if
// identifiers were folded or trimmed. In "first selecting entry wins" the identity fits entries 0,
// 2 and 3, and 0 is expected. With team "red" but instance "i-x", entry 4 has an equal tag whose
// restriction fails, and its second target needs a key that is not carried, so the answer is
// "1.0.0". The error cases leave wantKey at "8", which means nothing there because a failed
// decision returns no key.
inline const std::vector<TargetingCase> kTargetingCases = {
    {.name = "nothing selects: stable version", .want = "1.0.0"},
    {.name = "tenancy list", .tenancy = "t-one", .want = "2.0.0-tenancy", .wantEntry = 0},
    {.name = "compartment list", .compartment = "c-one", .want = "2.1.0-compartment", .wantEntry = 1},
    {.name = "instance list, second element", .instance = "i-one", .want = "2.2.0-instance", .wantEntry = 2},
    {.name = "ids compare with letter case", .tenancy = "T-ONE", .want = "1.0.0"},
    {.name = "ids are not trimmed", .instance = " i-one", .want = "1.0.0"},
    {.name = "unrestricted tag", .tags = {{"ring", "Blue"}}, .want = "3.0.0-tag", .wantEntry = 3},
    {.name = "tag value compares with letter case", .tags = {{"ring", "blue"}}, .want = "1.0.0"},
    {.name = "tag key compares with letter case", .tags = {{"Ring", "Blue"}}, .want = "1.0.0"},
    {.name = "restricted tag, instance in the tag's list",
     .instance = "i-red",
     .tags = {{"team", "red"}},
     .want = "3.1.0-restricted",
     .wantEntry = 4},
    {.name = "restricted tag, instance not in the tag's list", .tags = {{"team", "red"}}, .want = "1.0.0"},
    {.name = "empty expected value matches a carried key",
     .tags = {{"carried", ""}},
     .want = "3.1.0-restricted",
     .wantEntry = 4},
    {.name = "first selecting entry wins",
     .tenancy = "t-one",
     .instance = "i-one",
     .tags = {{"ring", "Blue"}},
     .want = "2.0.0-tenancy",
     .wantEntry = 0},
    {.name = "ids select although the entry's tags do not",
     .tenancy = "t-two",
     .want = "3.2.0-ids-over-tags",
     .wantEntry = 5},
    {.name = "a selecting entry's empty version is taken", .tenancy = "t-empty", .want = "", .wantEntry = 6},
    {.name = "empty list under the version key hides default",
     .osVersion = "7",
     .tenancy = "t-one",
     .want = "1.0.0",
     .wantKey = "7"},
    {.name = "no version key: default list",
     .osVersion = "9",
     .tenancy = "t-one",
     .want = "9.0.0-default",
     .wantKey = "default",
     .wantEntry = 0},
    {.name = "version keys compare as text",
     .osVersion = "8.0",
     .tenancy = "t-one",
     .want = "9.0.0-default",
     .wantKey = "default",
     .wantEntry = 0},
    {.name = "no rollout lists: stable kept as written", .osName = "CentOS Linux", .want = "1.10", .wantKey = ""},
    {.name = "OS missing from the document",
     .osName = "Ubuntu",
     .want = "the os Ubuntu is not defined in the versionInfoV2.yml",
     .wantError = true},
    {.name = "OS names compare with letter case",
     .osName = "vexlin linux server",
     .want = "the os vexlin linux server is not defined in the versionInfoV2.yml",
     .wantError = true},
};

}  // namespace telvar
