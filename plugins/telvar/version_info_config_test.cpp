#include "plugins/telvar/version_info_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/rollout_fakes_test.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InstallerFixture;

// One document that holds every targeting situation. Keys the records do not
// name are sprinkled in; the general version key 8 is written as a number.
constexpr const char* kDocument = R"(
schemaRevision: 4
versionInfoComposite:
  Vexlin Linux Server:
    prefix: vx-agent-
    stableVersion: 1.0.0
    owner: rollout-team
    postStableVersionComposite:
      8:
        - agentVersion: 2.0.0-tenancy
          targetQRNInfo:
            tenancyQRNList: [qrn1.tenancy.qx1..t-one]
        - agentVersion: 2.1.0-compartment
          targetQRNInfo:
            compartmentQRNList: [qrn1.compartment.qx1..c-one]
        - agentVersion: 2.2.0-instance
          targetQRNInfo:
            instanceQRNList: [qrn1.instance.qx1..i-other, qrn1.instance.qx1..i-one]
        - agentVersion: 3.0.0-tag
          freeformTagInfoList:
            - tagKey: ring
              tagVal: Blue
              isQRNRestricted: false
        - agentVersion: 3.1.0-restricted
          freeformTagInfoList:
            - tagKey: team
              tagVal: red
              isQRNRestricted: true
              targetQRNInfo:
                instanceQRNList: [qrn1.instance.qx1..i-red]
            - tagKey: carried
              tagVal: ""
        - agentVersion: 3.2.0-ids-over-tags
          note: unknown keys inside entries are ignored too
          targetQRNInfo:
            tenancyQRNList: [qrn1.tenancy.qx1..t-two]
          freeformTagInfoList:
            - tagKey: never
              tagVal: matches
      7: []
      default:
        - agentVersion: 9.0.0-default
          targetQRNInfo:
            tenancyQRNList: [qrn1.tenancy.qx1..t-one]
  CentOS Linux:
    prefix: cx-
    stableVersion: 1.10
)";

class VersionDecisionTest : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    std::string path = dir.Write("doc.yml", kDocument);
    ASSERT_TRUE(installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", path));
  }
};

TEST_F(VersionDecisionTest, DecidesTheTargetVersion) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string osName = "Vexlin Linux Server";
    std::string osVersion = "8";
    std::string tenancy = "qrn1.tenancy.qx1..t-x";
    std::string compartment = "qrn1.compartment.qx1..c-x";
    std::string instance = "qrn1.instance.qx1..i-x";
    Tags tags = {};
    std::string want;  // version, or the error text when wantError
    bool wantError = false;
  };
  std::vector<Case> cases = {
      {.name = "nothing selects: stable version", .want = "1.0.0"},
      {.name = "tenancy list", .tenancy = "qrn1.tenancy.qx1..t-one", .want = "2.0.0-tenancy"},
      {.name = "compartment list", .compartment = "qrn1.compartment.qx1..c-one", .want = "2.1.0-compartment"},
      {.name = "instance list, second element", .instance = "qrn1.instance.qx1..i-one", .want = "2.2.0-instance"},
      {.name = "ids compare with letter case", .tenancy = "qrn1.tenancy.qx1..T-ONE", .want = "1.0.0"},
      {.name = "ids are not trimmed", .instance = " qrn1.instance.qx1..i-one", .want = "1.0.0"},
      {.name = "unrestricted tag", .tags = {{"ring", "Blue"}}, .want = "3.0.0-tag"},
      {.name = "tag value compares with letter case", .tags = {{"ring", "blue"}}, .want = "1.0.0"},
      {.name = "tag key compares with letter case", .tags = {{"Ring", "Blue"}}, .want = "1.0.0"},
      {.name = "restricted tag, instance in the tag's list",
       .instance = "qrn1.instance.qx1..i-red",
       .tags = {{"team", "red"}},
       .want = "3.1.0-restricted"},
      {.name = "restricted tag, instance not in the tag's list", .tags = {{"team", "red"}}, .want = "1.0.0"},
      {.name = "empty expected value matches a carried key", .tags = {{"carried", ""}}, .want = "3.1.0-restricted"},
      {.name = "first selecting entry wins",
       .tenancy = "qrn1.tenancy.qx1..t-one",
       .instance = "qrn1.instance.qx1..i-one",
       .tags = {{"ring", "Blue"}},
       .want = "2.0.0-tenancy"},
      {.name = "ids select although the entry's tags do not",
       .tenancy = "qrn1.tenancy.qx1..t-two",
       .want = "3.2.0-ids-over-tags"},
      {.name = "empty list under the version key hides default",
       .osVersion = "7",
       .tenancy = "qrn1.tenancy.qx1..t-one",
       .want = "1.0.0"},
      {.name = "no version key: default list",
       .osVersion = "9",
       .tenancy = "qrn1.tenancy.qx1..t-one",
       .want = "9.0.0-default"},
      {.name = "version keys compare as text",
       .osVersion = "8.0",
       .tenancy = "qrn1.tenancy.qx1..t-one",
       .want = "9.0.0-default"},
      {.name = "no rollout lists: stable kept as written", .osName = "CentOS Linux", .want = "1.10"},
      {.name = "OS missing from the document",
       .osName = "Ubuntu",
       .want = "the os Ubuntu is not defined in the versionInfoV2.yml",
       .wantError = true},
      {.name = "OS names compare with letter case",
       .osName = "vexlin linux server",
       .want = "the os vexlin linux server is not defined in the versionInfoV2.yml",
       .wantError = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer.osName = c.osName;
    installer.osVersion = c.osVersion;
    logger::Capture log;
    auto got = installer.getRemoteTelvarAgentVersionV2(c.tenancy, c.compartment, c.instance, c.tags);
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(log.Messages().back(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(log.Messages().back(), "finish deciding remote Telvar agent version to be " + c.want);
    }
  }
}

TEST(TargetingLog, WritesEveryStepOfAMatch) {
  TargetQRNInfo restrict{{}, {}, {"i-2"}};
  std::vector<FreeformTagInfo> tagInfos = {{"env", "prod", false, {}}, {"team", "red", true, restrict}};
  logger::Capture log;
  EXPECT_TRUE(complyFreeformTagInfo(tagInfos, {{"team", "red"}}, "t-1", "c-1", "i-2"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("start matching freeform tags map[team:red]",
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
                          "finish matching target QRN i-2 with destination QRN matched",
                          "finish matching with match found", "freeform tag is complied"));
}

TEST(TargetingLog, NoMatchEndsWithItsLines) {
  logger::Capture log;
  EXPECT_FALSE(complyTargetQRNInfo({{"t-9"}, {}, {}}, "t-1", "c-1", "i-1"));
  EXPECT_FALSE(complyFreeformTagInfo({{"env", "prod", false, {}}}, {}, "t-1", "c-1", "i-1"));
  auto m = log.Messages();
  EXPECT_THAT(m, ::testing::Contains("destination QRN is t-9"));
  EXPECT_THAT(m, ::testing::Contains("finish matching without match found"));
  EXPECT_THAT(m, ::testing::Contains("start matching freeform tags map[]"));
  EXPECT_EQ(m.back(), "no freeform tag is complied");
}

TEST(PackageNames, FipsRealmsAndFallbackArchitecture) {
  EXPECT_EQ(packageNames("pkg-", "8", "qx2", "1.2.3", ".rpm").packageName, "pkg-8-fips-1.2.3.rpm");
  EXPECT_EQ(packageNames("pkg-", "8", "qx2", "1.2.3", ".rpm").fallbackPackageName, "pkg-8-fips-1.2.3.noaarch.rpm");
  EXPECT_EQ(packageNames("pkg-", "22", "qx1", "1.2.3", ".deb").packageName, "pkg-22-1.2.3.deb");
  EXPECT_EQ(packageNames("pkg-", "22", "", "1.2.3", ".deb").fallbackPackageName, "pkg-22-1.2.3.noaarch.deb");
  for (auto key : fipsRealmKeys) EXPECT_TRUE(isFipsRealm(key)) << key;
  for (auto key : {"qx1", "QX2", "qx2 ", "qx8", "qx12", ""}) EXPECT_FALSE(isFipsRealm(key)) << key;
}

// The whole operation against the fake object store: where the document is
// read from, and the four results for the realm.
class RemoteInfoTest : public InstallerFixture {
 protected:
  void PutDocument(const std::string& ns, const std::string& bucket) {
    store->Put(ns, bucket, "versionInfoV2.yml", kDocument);
  }
};

TEST_F(RemoteInfoTest, RealmAndOverrideChooseNamesAndBuckets) {
  struct Case {
    const char* name;
    std::optional<std::string> realm;  // none: metadata without region information
    std::optional<std::string> overrideFile;
    std::string docNamespace;
    std::string docBucket;
    std::string packageName;  // empty: the download of the document fails
    std::string fallbackName;
  };
  std::vector<Case> cases = {
      {"commercial realm", "qx1", {}, kCommercialNs, "telvar-agent-config", "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"FIPS realm", "qx2", {}, kOtherRealmNs, "telvar-agent-config", "vx-agent-8-fips-1.0.0.rpm",
       "vx-agent-8-fips-1.0.0.noaarch.rpm"},
      {"last FIPS realm", "qx23", {}, kOtherRealmNs, "telvar-agent-config", "vx-agent-8-fips-1.0.0.rpm",
       "vx-agent-8-fips-1.0.0.noaarch.rpm"},
      {"realm keys compare with letter case", "QX2", {}, kOtherRealmNs, "telvar-agent-config",
       "vx-agent-8-1.0.0.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      {"no region information", std::nullopt, {}, kCommercialNs, "telvar-agent-config", "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"override with its line feed", "qx1", "test-bucket\n", kCommercialNs, "test-bucket", "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"override without line feed", "qx1", "test-bucket", kCommercialNs, "test-bucket", "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"only one line feed is dropped", "qx1", "test-bucket\n\n", kCommercialNs, "test-bucket\n",
       "vx-agent-8-1.0.0.rpm", "vx-agent-8-1.0.0.noaarch.rpm"},
      {"nothing else is trimmed", "qx1", " test-bucket\r\n", kCommercialNs, " test-bucket\r", "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"empty override: empty bucket", "qx1", "", kCommercialNs, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->objects.clear();
    store->requests.clear();
    if (c.realm) {
      metadata->doc.RegionInfo = instancemetadata::RegionInfo{*c.realm, "", "", ""};
    } else {
      metadata->doc.RegionInfo.reset();
    }
    ::unlink(installer.versionInfoBucketOverrideFile.c_str());
    if (c.overrideFile) dir.Write("version_info_bucket_override", *c.overrideFile);
    if (!c.packageName.empty()) PutDocument(c.docNamespace, c.docBucket);

    auto got = installer.getRemoteTelvarAgentInfoV2();
    ASSERT_FALSE(store->requests.empty());
    EXPECT_EQ(store->requests.front(), (testing::FakeObjectStore::Key{c.docNamespace, c.docBucket,
                                                                      "versionInfoV2.yml"}));
    if (c.packageName.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bucket, "vx-agent-bucket");
    EXPECT_EQ(got->packageName, c.packageName);
    EXPECT_EQ(got->fallbackPackageName, c.fallbackName);
    EXPECT_EQ(got->version, "1.0.0");
  }
}

TEST_F(RemoteInfoTest, SuccessLogsIdentityAndResults) {
  PutDocument(kCommercialNs, "telvar-agent-config");
  metadata->doc.FreeformTags = {{"ring", "Blue"}, {"env", "prod"}};
  logger::Capture log;
  auto got = installer.getRemoteTelvarAgentInfoV2();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version, "3.0.0-tag");
  auto m = log.Messages();
  EXPECT_EQ(m.front(), "start getting bucket, package name, fallback package name, Telvar agent version from "
                       "versionInfoV2.yml");
  EXPECT_THAT(m, ::testing::Contains("version info bucket override does not exist in " +
                                     installer.versionInfoBucketOverrideFile + " due to [open " +
                                     installer.versionInfoBucketOverrideFile +
                                     ": no such file or directory]. Use prod bucket telvar-agent-config"));
  EXPECT_THAT(m, ::testing::Contains("finish parsing version info versionInfoV2.yml from cache file " +
                                     installer.cacheVersionInfoFile));
  EXPECT_THAT(m, ::testing::Contains("the instance has tenancy QRN qrn1.tenancy.qx1..t-x, compartment QRN "
                                     "qrn1.compartment.qx1..c-x, instance QRN qrn1.instance.qx1..i-x, freeformTags "
                                     "map[env:prod ring:Blue]"));
  EXPECT_THAT(m, ::testing::Contains("finish getting bucket vx-agent-bucket, package name vx-agent-8-3.0.0-tag.rpm, "
                                     "fallback package name vx-agent-8-3.0.0-tag.noaarch.rpm, Telvar agent version "
                                     "3.0.0-tag from versionInfoV2.yml"));
  EXPECT_EQ(m.back(), "finish cleaning up temp files");
}

// Every way out removes the downloaded document and any package file.
TEST_F(RemoteInfoTest, TemporaryFilesAreGoneOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantLine;  // empty: success
  };
  std::vector<Case> cases = {
      {"success", [&] { PutDocument(kCommercialNs, "telvar-agent-config"); }, ""},
      {"metadata for the region fails",
       [&] { metadata->failure = base::Error("metadata down"); },
       "failed to get region from instance metadata, err: [metadata down]"},
      {"document missing", [] {},
       "not able to get remote Telvar agent version info versionInfoV2.yml from object storage, err: [Service "
       "error:ObjectNotFound."},
      {"document does not decode",
       [&] { store->Put(kCommercialNs, "telvar-agent-config", "versionInfoV2.yml", "versionInfoComposite: [1]\n"); },
       "failed to parse versionInfoV2.yml from cache file " + installer.cacheVersionInfoFile +
           ", err: [yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
           "map[string]telvar.VersionInfoOSSpecific]"},
      {"metadata fails after the download",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         metadata->failure = base::Error("metadata gone");
         metadata->failAfter = metadata->calls + 2;  // the region read and the namespace read succeed
       },
       "failed to get metadata from instance metadata, err: [metadata gone]"},
      {"tenancy unknown",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         provider->failure = base::Error("no tenancy");
       },
       "failed to get tenancy QRN from config provider, err: [no tenancy]"},
      {"OS missing",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         installer.osName = "Debian GNU/Linux";
       },
       "failed to decide remote Telvar agent version, err: [the os Debian GNU/Linux is not defined in the "
       "versionInfoV2.yml]"},
      {"stop during the jitter wait",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         clock.onSleep = [&](int) { status.stopInProgress = true; };
       },
       "not able to get remote Telvar agent version info versionInfoV2.yml from object storage, err: [plugin "
       "receives stop signal, quit downloading]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->objects.clear();
    metadata->failure.reset();
    metadata->failAfter = -1;
    provider->failure.reset();
    clock.onSleep = nullptr;
    status.stopInProgress = false;
    installer.osName = "Vexlin Linux Server";
    dir.Write("temp-telvar.rpm", "left from an earlier pass");
    c.arrange();

    logger::Capture log;
    auto got = installer.getRemoteTelvarAgentInfoV2();
    EXPECT_EQ(bool(got), c.wantLine.empty());
    if (!c.wantLine.empty()) {
      bool found = false;
      for (const auto& line : log.Messages()) found = found || line.starts_with(c.wantLine);
      EXPECT_TRUE(found) << c.wantLine;
    }
    EXPECT_NE(::access(installer.cacheVersionInfoFile.c_str(), F_OK), 0);
    EXPECT_NE(::access(installer.cachePackageFile.c_str(), F_OK), 0);
    EXPECT_EQ(log.Messages().back(), "finish cleaning up temp files");
  }
}

class ParseTest : public InstallerFixture {
 protected:
  base::Result<void> Parse(const std::string& text) {
    return installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", dir.Write("doc.yml", text));
  }
  const VersionInfoOSSpecific& Os(const std::string& name) { return installer.versionInfoV2.VersionInfoComposite.at(name); }
};

TEST_F(ParseTest, ScalarsStayAsWrittenAndNullIsEmpty) {
  ASSERT_TRUE(Parse(R"(
versionInfoComposite:
  A:
    prefix: ~
    stableVersion: 1.10
    postStableVersionComposite:
      8:
        - agentVersion: 0x1F
          targetQRNInfo:
            tenancyQRNList: [007, ~, true, "quoted"]
          freeformTagInfoList:
            - tagKey: 12
              tagVal:
              isQRNRestricted: true
      22.04:
  B:
)"));
  EXPECT_EQ(Os("A").Prefix, "");
  EXPECT_EQ(Os("A").StableVersion, "1.10");
  const auto& entry = Os("A").PostStableVersionComposite.at("8").at(0);
  EXPECT_EQ(entry.AgentVersion, "0x1F");
  EXPECT_THAT(entry.TargetQRNInfo.TenancyQRNList, ElementsAre("007", "", "true", "quoted"));
  EXPECT_EQ(entry.FreeformTagInfoList.at(0).TagKey, "12");
  EXPECT_EQ(entry.FreeformTagInfoList.at(0).TagVal, "");
  EXPECT_TRUE(entry.FreeformTagInfoList.at(0).IsQRNRestricted);
  EXPECT_TRUE(Os("A").PostStableVersionComposite.at("22.04").empty());
  EXPECT_EQ(Os("B").StableVersion, "");
}

TEST_F(ParseTest, RejectsWrongTypesAndFilesWithoutADocument) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // start of the error
  };
  std::vector<Case> cases = {
      {"list where text is expected", "versionInfoComposite:\n  A:\n    stableVersion: [1]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"text where a list is expected",
       "versionInfoComposite:\n  A:\n    postStableVersionComposite:\n      8:\n        - targetQRNInfo:\n"
       "            tenancyQRNList: qrn1.tenancy\n",
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `qrn1.tenancy` into []string"},
      {"not a boolean",
       "versionInfoComposite:\n  A:\n    postStableVersionComposite:\n      8:\n        - freeformTagInfoList:\n"
       "            - isQRNRestricted: maybe\n",
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `maybe` into bool"},
      {"document is a list", "- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
                                      "telvar.VersionInfoV2"},
      {"empty file", "", "EOF"},
      {"only a comment", "# nothing here\n", "EOF"},
      {"broken syntax", "versionInfoComposite: [\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture log;
    auto got = Parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(log.Messages().back(), "failed to parse version info versionInfoV2.yml from cache file " +
                                         dir.File("doc.yml"));
  }
  auto missing = installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", dir.File("absent.yml"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// The record is refilled by every pass: an OS entry in the new document
// replaces the old one whole, entries it lacks stay, and a document without
// the composite keeps the whole map.
TEST_F(ParseTest, RefillAcrossPasses) {
  ASSERT_TRUE(Parse(R"(
versionInfoComposite:
  A:
    prefix: a-
    stableVersion: "1"
    postStableVersionComposite:
      default:
        - agentVersion: "1.5"
  B:
    prefix: b-
    stableVersion: "1"
)"));
  ASSERT_TRUE(Parse(R"(
versionInfoComposite:
  A:
    stableVersion: "2"
)"));
  EXPECT_EQ(Os("A").StableVersion, "2");
  EXPECT_EQ(Os("A").Prefix, "");
  EXPECT_TRUE(Os("A").PostStableVersionComposite.empty());
  EXPECT_EQ(Os("B").Prefix, "b-");

  ASSERT_TRUE(Parse("somethingElse: 1\n"));
  EXPECT_EQ(installer.versionInfoV2.VersionInfoComposite.size(), 2u);
  EXPECT_EQ(Os("A").StableVersion, "2");
  EXPECT_EQ(Os("B").StableVersion, "1");
}

}  // namespace
}  // namespace telvar
