/*
 * Checks how the rollout document is found, decoded and turned into a version and package names.
 * RemoteInfoTest drives getRemoteTelvarAgentInfoV2 with fakes for the object store, metadata and
 * clock, while ParseTest calls parseVersionInfo alone on text in a memory file system. The tables
 * run many rows inside one fixture, so their loops put the shared fakes back to a known state
 * first. Log lines and error text are compared too, so rewording a message can break these tests.
 */
#include "plugins/telvar/version_info_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer_fixture_test.h"
#include "tests/support/memory_file_system.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A document with keys the records do not name; the general version key 8 is
// written as a number.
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

// The whole operation against the fake object store: where the document is
// read from, and the four results for the realm.
class RemoteInfoTest : public InstallerFixture {
 protected:
  // Stores kDocument under the given namespace and bucket, so a successful download also shows
  // that the installer asked for that very place.
  void PutDocument(const std::string& ns, const std::string& bucket) {
    store->Put(ns, bucket, "versionInfoV2.yml", kDocument);
  }
};

// No rollout entry matches the fixture's instance here, so the version stays at stableVersion
// 1.0.0 and the names are built from it: prefix vx-agent-, general version 8, an extra fips- in
// the qx2 and qx23 rows, then 1.0.0.
TEST_F(RemoteInfoTest, RealmAndOverrideChooseNamesAndBuckets) {
  struct Case {
    const char* name;
    std::optional<std::string> realm;  // none: metadata without region information
    // None means no override file and selects the default bucket; a file that is present but empty
    // is a different case and selects the empty bucket name.
    std::optional<std::string> overrideFile;
    std::string docNamespace;
    std::string docBucket;
    std::string packageName;  // empty: the download of the document fails
    std::string fallbackName;
  };
  std::vector<Case> cases = {
      {"commercial realm",
       "qx1",
       {},
       kCommercialNs,
       "telvar-agent-config",
       "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"FIPS realm",
       "qx2",
       {},
       kOtherRealmNs,
       "telvar-agent-config",
       "vx-agent-8-fips-1.0.0.rpm",
       "vx-agent-8-fips-1.0.0.noaarch.rpm"},
      {"last FIPS realm",
       "qx23",
       {},
       kOtherRealmNs,
       "telvar-agent-config",
       "vx-agent-8-fips-1.0.0.rpm",
       "vx-agent-8-fips-1.0.0.noaarch.rpm"},
      {"realm keys compare with letter case",
       "QX2",
       {},
       kOtherRealmNs,
       "telvar-agent-config",
       "vx-agent-8-1.0.0.rpm",
       "vx-agent-8-1.0.0.noaarch.rpm"},
      {"no region information",
       std::nullopt,
       {},
       kCommercialNs,
       "telvar-agent-config",
       "vx-agent-8-1.0.0.rpm",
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
    // A document stored for an earlier row could satisfy a wrong lookup in this one, and
    // requests.front() below must belong to this row.
    store->objects.clear();
    store->requests.clear();
    if (c.realm) {
      metadata->doc.regionInfo = instancemetadata::RegionInfo{*c.realm, "", "", ""};
    } else {
      metadata->doc.regionInfo.reset();
    }
    ::unlink(files.versionInfoBucketOverrideFile.c_str());
    // The unlink just before removes the previous row's file, so rows without an override really
    // run without one.
    if (c.overrideFile) dir.Write("version_info_bucket_override", *c.overrideFile);
    if (!c.packageName.empty()) PutDocument(c.docNamespace, c.docBucket);

    auto got = installer->getRemoteTelvarAgentInfoV2();
    ASSERT_FALSE(store->requests.empty());
    // Checked before the result is looked at, so the failing row also proves which bucket was
    // asked for: the empty name.
    EXPECT_EQ(store->requests.front(),
              (testsupport::FakeObjectStore::Key{c.docNamespace, c.docBucket, "versionInfoV2.yml"}));
    if (c.packageName.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bucket, "vx-agent-bucket");
    EXPECT_EQ(got->packageName, ObjectNameOfThisBuild(c.packageName));
    EXPECT_EQ(got->fallbackPackageName, c.fallbackName);
    EXPECT_EQ(got->version, "1.0.0");
  }
}

TEST_F(RemoteInfoTest, SuccessLogsIdentityAndResults) {
  PutDocument(kCommercialNs, "telvar-agent-config");
  // ring=Blue matches the unrestricted tag of entry 3.0.0-tag. The entries before it list t-one,
  // c-one, i-other and i-one, while this instance has t-x, c-x and i-x, so they do not apply.
  metadata->doc.freeformTags = {{"ring", "Blue"}, {"env", "prod"}};
  logger::Capture log;
  auto got = installer->getRemoteTelvarAgentInfoV2();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version, "3.0.0-tag");
  // The opening line and the clean-up line are checked by position, those between only for being
  // present, so further log lines in the middle do not break the test.
  auto m = log.Messages();
  EXPECT_EQ(m.front(),
            "start getting bucket, package name, fallback package name, Telvar agent version from "
            "versionInfoV2.yml");
  EXPECT_THAT(
      m, ::testing::Contains("version info bucket override does not exist in " + files.versionInfoBucketOverrideFile +
                             " due to [open " + files.versionInfoBucketOverrideFile +
                             ": no such file or directory]. Use prod bucket telvar-agent-config"));
  EXPECT_THAT(m, ::testing::Contains("finish parsing version info versionInfoV2.yml from cache file " +
                                     files.cacheVersionInfoFile));
  EXPECT_THAT(m, ::testing::Contains("the instance has tenancy QRN qrn1.tenancy.qx1..t-x, compartment QRN "
                                     "qrn1.compartment.qx1..c-x, instance QRN qrn1.instance.qx1..i-x, freeformTags "
                                     "map[env:prod ring:Blue]"));
  EXPECT_THAT(m, ::testing::Contains("finish getting bucket vx-agent-bucket, package name " +
                                     ObjectNameOfThisBuild("vx-agent-8-3.0.0-tag.rpm") +
                                     ", fallback package name vx-agent-8-3.0.0-tag.noaarch.rpm, Telvar agent version "
                                     "3.0.0-tag from versionInfoV2.yml"));
  EXPECT_EQ(m.back(), "finish cleaning up temp files");
}

// Every way out removes the downloaded document and any package file.
TEST_F(RemoteInfoTest, TemporaryFilesAreGoneOnEveryWayOut) {
  // arrange runs after the loop's resets, so it states just what differs from a working setup.
  // wantLine is matched as the start of a log line, which lets a row leave out the tail of a long
  // message.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantLine;  // empty: success
  };
  std::vector<Case> cases = {
      {"success", [&] { PutDocument(kCommercialNs, "telvar-agent-config"); }, ""},
      {"metadata for the region fails", [&] { metadata->failure = base::Error("metadata down"); },
       "failed to get region from instance metadata, err: [metadata down]"},
      {"document missing", [] {},
       "not able to get remote Telvar agent version info versionInfoV2.yml from object storage, err: [Service "
       "error:ObjectNotFound."},
      {"document does not decode",
       [&] { store->Put(kCommercialNs, "telvar-agent-config", "versionInfoV2.yml", "versionInfoComposite: [1]\n"); },
       "failed to parse versionInfoV2.yml from cache file " + files.cacheVersionInfoFile +
           ", err: [yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
           "map[string]telvar.VersionInfoOSSpecific]"},
      {"metadata fails after the download",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         metadata->failure = base::Error("metadata gone");
         // The limit is set relative to the running call count, which earlier rows have already
         // raised: after 5 calls it becomes 7, so calls 6 and 7 still succeed.
         metadata->failAfter = metadata->calls + 2;  // the region read and the namespace read succeed
       },
       "failed to get metadata from instance metadata, err: [metadata gone]"},
      {"tenancy unknown",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         provider->tenancyError = base::Error("no tenancy");
       },
       "failed to get tenancy QRN from config provider, err: [no tenancy]"},
      {"OS missing",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         installer = makeInstaller("Debian GNU/Linux");
       },
       "failed to decide remote Telvar agent version, err: [the os Debian GNU/Linux is not defined in the "
       "versionInfoV2.yml]"},
      {"stop during the jitter wait",
       [&] {
         PutDocument(kCommercialNs, "telvar-agent-config");
         // Raises the stop flag from inside the wait itself. The document is in place, so its
         // absence cannot be the cause of the failure.
         clock.onSleep = [&](int) { status.stopInProgress = true; };
       },
       "not able to get remote Telvar agent version info versionInfoV2.yml from object storage, err: [plugin "
       "receives stop signal, quit downloading]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier arrange changed: stored objects, injected errors, the sleep hook, the
    // stop flag and the installer's OS. A setting left over could make a later row fail for the
    // wrong reason.
    store->objects.clear();
    metadata->failure.reset();
    metadata->failAfter = -1;
    provider->tenancyError.reset();
    clock.onSleep = nullptr;
    status.stopInProgress = false;
    installer = makeInstaller("Vexlin Linux Server");
    // Plants a package file, so that the check on cachePackageFile after the call has something
    // that must be removed, even in rows that fail early.
    dir.Write("temp-telvar.rpm", "left from an earlier pass");
    c.arrange();

    logger::Capture log;
    auto got = installer->getRemoteTelvarAgentInfoV2();
    EXPECT_EQ(bool(got), c.wantLine.empty());
    if (!c.wantLine.empty()) {
      bool found = false;
      for (const auto& line : log.Messages()) found = found || line.starts_with(c.wantLine);
      EXPECT_TRUE(found) << c.wantLine;
    }
    EXPECT_NE(::access(files.cacheVersionInfoFile.c_str(), F_OK), 0);
    EXPECT_NE(::access(files.cachePackageFile.c_str(), F_OK), 0);
    EXPECT_EQ(log.Messages().back(), "finish cleaning up temp files");
  }
}

// doc lives as long as the fixture, so several Parse calls within one test decode into the same
// record, which RefillAcrossPasses relies on. GoogleTest builds a new fixture for each test, so
// nothing carries over between tests.
class ParseTest : public ::testing::Test {
 protected:
  testsupport::MemoryFileSystem files;
  VersionInfoV2 doc;
  base::Result<void> Parse(const std::string& text) {
    return parseVersionInfo(files, doc, "versionInfoV2.yml", files.Put("/doc.yml", text));
  }
  // at throws for an OS the record lacks, where operator[] would add an empty entry and hide the
  // mistake.
  const VersionInfoOSSpecific& Os(const std::string& name) { return doc.versionInfoComposite.at(name); }
};

// Values that YAML could read as numbers or booleans must reach the string fields letter for
// letter, because conversion would damage version text: 1.10 would turn into 1.1 and 0x1F into 31.
// A null, written as ~ or as no value, becomes an empty string, list or record.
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
  EXPECT_EQ(Os("A").prefix, "");
  EXPECT_EQ(Os("A").stableVersion, "1.10");
  const auto& entry = Os("A").postStableVersionComposite.at("8").at(0);
  EXPECT_EQ(entry.agentVersion, "0x1F");
  // The null keeps its place as an empty string, so four items are written and four come out.
  EXPECT_THAT(entry.targetQRNInfo.tenancyQRNList, ElementsAre("007", "", "true", "quoted"));
  EXPECT_EQ(entry.freeformTagInfoList.at(0).tagKey, "12");
  EXPECT_EQ(entry.freeformTagInfoList.at(0).tagVal, "");
  EXPECT_TRUE(entry.freeformTagInfoList.at(0).isQRNRestricted);
  // A key with no value is still stored, with an empty list; if it were dropped, at would throw.
  EXPECT_TRUE(Os("A").postStableVersionComposite.at("22.04").empty());
  EXPECT_EQ(Os("B").stableVersion, "");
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
      {"document is a list", "- a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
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
    EXPECT_EQ(log.Messages().back(), "failed to parse version info versionInfoV2.yml from cache file /doc.yml");
  }
  // A missing file must keep its kind of error, so that a caller can tell it from a bad document
  // through IsNotExist.
  auto missing = parseVersionInfo(files, doc, "versionInfoV2.yml", "/absent.yml");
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
  // Names A alone and gives it one field, to tell replacement from a field-by-field merge.
  ASSERT_TRUE(Parse(R"(
versionInfoComposite:
  A:
    stableVersion: "2"
)"));
  EXPECT_EQ(Os("A").stableVersion, "2");
  EXPECT_EQ(Os("A").prefix, "");
  // With a merge the old list would still offer 1.5 beside the new stable version 2.
  EXPECT_TRUE(Os("A").postStableVersionComposite.empty());
  EXPECT_EQ(Os("B").prefix, "b-");

  // An unknown key alone is a valid document, so this pass succeeds and changes nothing.
  ASSERT_TRUE(Parse("somethingElse: 1\n"));
  EXPECT_EQ(doc.versionInfoComposite.size(), 2u);
  EXPECT_EQ(Os("A").stableVersion, "2");
  EXPECT_EQ(Os("B").stableVersion, "1");
}

}  // namespace
}  // namespace telvar
