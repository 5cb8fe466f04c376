/*
 * Checks which version a decision picks, how the package names are built from it, and what the two
 * traces report about it. The table rows and their document come from a shared header, while the
 * log test builds its own small document. Each decision goes through decideTarget, with a recorder
 * or a log trace passed as the last argument where the steps matter as well as the result.
 */
#include "plugins/telvar/targeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/targeting_cases_test.h"
#include "plugins/telvar/targeting_log.h"
#include "plugins/telvar/targeting_recorder.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;

// Decides every row twice, once without a trace and once with a recorder, so that a trace which
// influenced the outcome would show up as a difference between the two results. The recorder is
// made anew for each row because it only ever adds to its records.
TEST(DecideTarget, Table) {
  const VersionInfoV2 doc = targetingDocument();
  for (const auto& c : kTargetingCases) {
    SCOPED_TRACE(c.name);
    const TargetPlatform platform{c.osName, c.osVersion, ".rpm"};
    const InstanceIdentity who{c.tenancy, c.compartment, c.instance, c.tags, "qx1"};
    auto got = decideTarget(doc, platform, who);
    TargetingRecorder recorder;
    auto traced = decideTarget(doc, platform, who, &recorder);
    // An error row ends here, since a failed result has no version to compare. The recorder must
    // hold the same message as the returned error.
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(recorder.failure, c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->version, c.want);
    EXPECT_EQ(got->rolloutKey, c.wantKey);
    EXPECT_EQ(got->entryIndex, c.wantEntry);
    // A trace observes the decision; it never changes it.
    ASSERT_TRUE(traced);
    EXPECT_EQ(traced->version, got->version);
    EXPECT_EQ(traced->entryIndex, got->entryIndex);
    // The recorder holds a stable version exactly when the row expects no entry index, so the two
    // outcomes exclude each other.
    EXPECT_EQ(recorder.stableVersion.has_value(), !c.wantEntry.has_value());
  }
}

// The expected name is prefix, OS version, "fips-" for a FIPS realm, agent version, architecture
// unless it is amd64, then extension. For realm qx2, version 8, arm64 and tenancy t-one this gives
// vx-agent-8-fips-2.0.0-tenancy.arm64.rpm. The fallback puts noaarch in the architecture's place
// whatever the architecture is.
TEST(DecideTarget, BucketAndPackageNamesFollowPrefixVersionRealmAndArchitecture) {
  const VersionInfoV2 doc = targetingDocument();
  struct Case {
    std::string realm, osVersion, extension, arch, tenancy, package, fallback;
  };
  const std::vector<Case> cases = {
      {"qx1", "8", ".rpm", "amd64", "t-x", "vx-agent-8-1.0.0.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      {"qx2", "8", ".rpm", "amd64", "t-one", "vx-agent-8-fips-2.0.0-tenancy.rpm",
       "vx-agent-8-fips-2.0.0-tenancy.noaarch.rpm"},
      {"qx23", "9", ".deb", "amd64", "t-x", "vx-agent-9-fips-1.0.0.deb", "vx-agent-9-fips-1.0.0.noaarch.deb"},
      {"QX2", "8", ".rpm", "amd64", "t-x", "vx-agent-8-1.0.0.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      {"", "8", ".rpm", "amd64", "t-x", "vx-agent-8-1.0.0.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      // Any other architecture: its name where the fallback has its own, and
      // the same fallback; never the bare name, an amd64 package.
      {"qx1", "8", ".rpm", "arm64", "t-x", "vx-agent-8-1.0.0.arm64.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      {"qx2", "8", ".rpm", "arm64", "t-one", "vx-agent-8-fips-2.0.0-tenancy.arm64.rpm",
       "vx-agent-8-fips-2.0.0-tenancy.noaarch.rpm"},
      {"qx23", "9", ".deb", "arm64", "t-x", "vx-agent-9-fips-1.0.0.arm64.deb", "vx-agent-9-fips-1.0.0.noaarch.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.realm + " " + c.arch + " " + c.package);
    // The tag map is empty, so identifiers alone can select an entry here: t-one reaches
    // 2.0.0-tenancy, while the t-x rows end at 1.0.0.
    auto got = decideTarget(doc, {"Vexlin Linux Server", c.osVersion, c.extension, c.arch},
                            {c.tenancy, "c", "i", {}, c.realm});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bucket, "vx-agent-bucket");
    EXPECT_EQ(got->packageName, c.package);
    EXPECT_EQ(got->fallbackPackageName, c.fallback);
  }
  for (auto key : fipsRealmKeys) EXPECT_TRUE(isFipsRealm(key)) << key;
  // Realm keys match exactly. Another case, a trailing blank, a longer key and the empty string
  // all count as non-FIPS, and so get names without "fips-".
  for (auto key : {"qx1", "QX2", "qx2 ", "qx8", "qx12", ""}) EXPECT_FALSE(isFipsRealm(key)) << key;
}

// The recorder says, for every earlier entry, why it did not select.
TEST(DecideTarget, RecorderExplainsEveryExaminedEntry) {
  TargetingRecorder r;
  // None of the three identifiers selects an entry, so the walk has to go through the tags. "team"
  // meets a restricted target and "carried" has an empty value on purpose.
  auto got = decideTarget(targetingDocument(), {"Vexlin Linux Server", "8", ".rpm"},
                          {"t-x", "c-x", "i-x", {{"team", "red"}, {"carried", ""}}, ""}, &r);
  ASSERT_TRUE(got);
  EXPECT_EQ(r.listKey, "8");
  // Stops the test on a wrong count, because the lines below index up to entry 4.
  ASSERT_EQ(r.entries.size(), 5u);
  for (std::size_t i = 0; i < 4; i++) {
    EXPECT_EQ(r.entries[i].index, i);
    EXPECT_FALSE(r.entries[i].selected);
    EXPECT_FALSE(r.entries[i].matchedBy);
  }
  ASSERT_EQ(r.entries[3].tagTargets.size(), 1u);
  EXPECT_EQ(r.entries[3].tagTargets[0].key, "ring");
  EXPECT_FALSE(r.entries[3].tagTargets[0].instanceValue);  // the instance does not carry it

  const EntryRecord& last = r.entries[4];
  EXPECT_TRUE(last.selected);
  EXPECT_EQ(last.agentVersion, "3.1.0-restricted");
  ASSERT_EQ(last.tagTargets.size(), 2u);
  EXPECT_TRUE(last.tagTargets[0].equal);
  // An equal tag is not enough when its target is restricted. The first target matches but its
  // restriction fails, so the comparison moves on to the second target, which selects the entry.
  EXPECT_EQ(last.tagTargets[0].restrictionComplied, false);  // i-x is not in the tag's own list
  EXPECT_FALSE(last.matchedBy);                              // nor do the restriction's lists count as the entry's
  // A tag present with an empty value is recorded as "" and can equal an empty target value; a
  // missing tag, as in entry 3, is recorded as no value at all.
  EXPECT_EQ(last.tagTargets[1].instanceValue, "");
  EXPECT_TRUE(last.tagTargets[1].equal);
  EXPECT_FALSE(r.stableVersion);

  TargetingRecorder byIds;
  // The counterpart without tags: i-one is named by an instance list, so matchedBy is set on the
  // last entry examined.
  ASSERT_TRUE(
      decideTarget(targetingDocument(), {"Vexlin Linux Server", "8", ".rpm"}, {"t-x", "c-x", "i-one", {}, ""}, &byIds));
  EXPECT_EQ(byIds.entries.back().matchedBy, QrnKind::instance);
}

// The pass's log of a decision, line by line.
TEST(TargetingLog, WritesEveryStepInOrder) {
  // The document has one entry that can be reached in one way by i-2: its tenancy list names t-9,
  // the env tag is missing, and the team tag is restricted to i-2. The decision must therefore
  // pass through each kind of step before it selects 1.1.0.
  VersionInfoV2 doc;
  VersionInfoOSSpecific& os = doc.versionInfoComposite["Ubuntu"];
  os.stableVersion = "1.0.0";
  // The platform version below is 22, which has no list of its own, so the "default" list applies.
  os.postStableVersionComposite["default"] = {rolloutEntry(
      "1.1.0", qrnLists({"t-9"}), {tagTarget("env", "prod"), tagTarget("team", "red", qrnLists({}, {}, {"i-2"}))})};
  TargetingLog trace;
  logger::Capture log;
  ASSERT_TRUE(decideTarget(doc, {"Ubuntu", "22", ".deb"}, {"t-1", "c-1", "i-2", {{"team", "red"}}, ""}, &trace));
  // ElementsAre fixes both the order and the number of lines. A missing tag is written as an empty
  // value, which leaves two blanks in "val  not equal". The identifier steps appear twice, first
  // for the entry's lists and then for the team tag's restriction.
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("start deciding remote Telvar agent version",
                  "start matching tenancy QRN t-1, compartment QRN c-1, instance QRN i-2 with target QRNs",
                  "start matching target QRN t-1 with destination QRNs", "destination QRN is t-9",
                  "finish matching target QRN t-1 without destination QRN matched",
                  "start matching target QRN c-1 with destination QRNs",
                  "finish matching target QRN c-1 without destination QRN matched",
                  "start matching target QRN i-2 with destination QRNs",
                  "finish matching target QRN i-2 without destination QRN matched",
                  "finish matching without match found", "start matching freeform tags map[team:red]",
                  "expected freeform tag has key env, value prod, isQRNRestricted false",
                  "for tag key env, the instance tag val  not equal to the expected tag val prod",
                  "expected freeform tag has key team, value red, isQRNRestricted true",
                  "for tag key team, the instance tag val red equals to the expected tag val red",
                  "start matching tenancy QRN t-1, compartment QRN c-1, instance QRN i-2 with target QRNs",
                  "start matching target QRN t-1 with destination QRNs",
                  "finish matching target QRN t-1 without destination QRN matched",
                  "start matching target QRN c-1 with destination QRNs",
                  "finish matching target QRN c-1 without destination QRN matched",
                  "start matching target QRN i-2 with destination QRNs", "destination QRN is i-2",
                  "finish matching target QRN i-2 with destination QRN matched", "finish matching with match found",
                  "freeform tag is complied", "finish deciding remote Telvar agent version to be 1.1.0"));

  logger::Capture stable;
  // i-1 carries no tags and is in no list, so the same document now yields its stable version,
  // 1.0.0.
  ASSERT_TRUE(decideTarget(doc, {"Ubuntu", "22", ".deb"}, {"t-1", "c-1", "i-1", {}, ""}, &trace));
  EXPECT_THAT(stable.Messages(),
              ::testing::IsSupersetOf({"start matching freeform tags map[]", "no freeform tag is complied"}));
  EXPECT_EQ(stable.Messages().back(), "finish deciding remote Telvar agent version to be 1.0.0");

  logger::Capture missing;
  // An undefined OS fails before any matching starts, so an empty identity is enough and just two
  // lines are logged.
  EXPECT_FALSE(decideTarget(doc, {"Debian GNU/Linux", "12", ".deb"}, {}, &trace));
  EXPECT_THAT(missing.Messages(), ElementsAre("start deciding remote Telvar agent version",
                                              "the os Debian GNU/Linux is not defined in the versionInfoV2.yml"));
}

}  // namespace
}  // namespace telvar
