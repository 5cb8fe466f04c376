// An installer and a fetcher over the in-memory cloud clients, on a
// temporary working directory with every seam faked.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/common/base/env.h"
#include "plugins/telvar/installer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_clients.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_random.h"
#include "tests/support/temp_dir.h"

namespace telvar {

// An installer and a fetcher on a temporary working directory with every
// seam faked, in a realm and region whose namespaces the test fixes through
// the settings.
class InstallerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kCommercialNs = "ns-commercial";
  static constexpr const char* kOtherRealmNs = "ns-other-realm";
  static constexpr const char* kDevNs = "ns-dev";
  static constexpr const char* kDevRegion = "us-devtest-1";

  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  testsupport::FakeProcessRunner runner;
  testsupport::ScriptedRandom random;
  StatusFields status;
  Config config;
  std::shared_ptr<testsupport::FakeMetadata> metadata = std::make_shared<testsupport::FakeMetadata>();
  std::shared_ptr<testsupport::FakeConfigurationProvider> provider = testsupport::InstanceTenancyProvider();
  std::shared_ptr<testsupport::FakeObjectStore> store = std::make_shared<testsupport::FakeObjectStore>();
  base::Env env;
  FamilyProfile files;  // the rpm family's files in dir
  std::unique_ptr<TelvarAgentInstaller> installer;
  std::unique_ptr<PackageFetcher> fetcher;

  void SetUp() override {
    env.settings.commercialNamespace = kCommercialNs;
    env.settings.otherRealmNamespace = kOtherRealmNs;
    env.settings.devNamespace = kDevNs;
    env.settings.devRegion = kDevRegion;
    config.downloadInitialDelay = "0s";
    config.downloadJitter = "0s";

    metadata->doc.compartmentId = "qrn1.compartment.qx1..c-x";
    metadata->doc.id = "qrn1.instance.qx1..i-x";
    metadata->doc.canonicalRegionName = "us-test-1";
    metadata->doc.regionInfo = instancemetadata::RegionInfo{"qx1", "example.com", "TST", "us-test-1"};
    provider->tenancy = "qrn1.tenancy.qx1..t-x";

    env.clock = &clock;
    env.runner = &runner;
    env.random = &random;
    env.files = &base::SystemFileSystem();  // the working directory is dir
    env.paths.workDir = dir.path();
    installer = makeInstaller("Vexlin Linux Server");
    files = installer->family().profile();
    fetcher = std::make_unique<PackageFetcher>(fetcherOptions());
  }

  // What the fixture's fetcher is built from.
  FetcherOptions fetcherOptions() {
    return FetcherOptions{.objectstorageClient = store,
                          .metadataClient = metadata,
                          .config = &config,
                          .cachePackageFile = files.cachePackageFile,
                          .cacheVersionInfoFile = files.cacheVersionInfoFile,
                          .versionInfoBucketOverrideFile = files.versionInfoBucketOverrideFile,
                          .env = env,
                          .status = status};
  }

  // An installer for osName (the document's key) with the rpm family of
  // general version 8.
  std::unique_ptr<TelvarAgentInstaller> makeInstaller(const std::string& osName) {
    return std::make_unique<TelvarAgentInstaller>(InstallerParts{.osName = osName,
                                                                 .osVersion = "8",
                                                                 .family = newRpmFamily({osName, "8", env}),
                                                                 .configProvider = provider,
                                                                 .metadataClient = metadata,
                                                                 .objectstorageClient = store,
                                                                 .config = &config,
                                                                 .env = env,
                                                                 .status = status});
  }
};

// The object name this build downloads for a package of amd64's name: on
// any other architecture the build's own goes before the extension.
inline std::string ObjectNameOfThisBuild(const std::string& amd64Name) {
  if (buildArchName() == "amd64") return amd64Name;
  const auto dot = amd64Name.rfind('.');
  return amd64Name.substr(0, dot) + "." + std::string(buildArchName()) + amd64Name.substr(dot);
}

}  // namespace telvar
