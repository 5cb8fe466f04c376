// Fakes of the seams the installer is built from: an instance metadata
// source, a configuration provider that only knows its tenancy, an object
// store that keeps objects in memory and refuses missing ones like the
// service does, and a clock that can act while a wait is running; the cloud
// and host they make up, and a fixture with an installer and a fetcher over a
// temporary working directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/process.h"
#include "agent/qelm/instancemetadata/metadata.h"
#include "cloudclient/common/configuration.h"
#include "cloudclient/objectstorage/object_storage.h"
#include "plugins/telvar/installer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace telvar::testing {

class FakeMetadata : public instancemetadata::InstanceSource {
 public:
  instancemetadata::InstanceMetadata doc;
  std::optional<base::Error> failure;
  // With failure set: the first failAfter reads still succeed (-1: none do).
  int failAfter = -1;
  int calls = 0;

  base::Result<instancemetadata::InstanceMetadata> Get() override {
    calls++;
    if (failure && (failAfter < 0 || calls > failAfter)) return base::Fail(*failure);
    return doc;
  }
};

class FakeConfigProvider : public cloudclient::ConfigurationProvider {
 public:
  std::string tenancy = "qrn1.tenancy.qx1..tenancy-a";
  std::optional<base::Error> failure;

  base::Result<std::string> TenancyQRN() override {
    if (failure) return base::Fail(*failure);
    return tenancy;
  }
  base::Result<cloudclient::PrivateKey> PrivateRSAKey() override { return base::Fail("no key in this fake"); }
  base::Result<std::string> KeyID() override { return base::Fail("no key in this fake"); }
  base::Result<std::string> UserQRN() override { return base::Fail("no user in this fake"); }
  base::Result<std::string> KeyFingerprint() override { return base::Fail("no key in this fake"); }
  base::Result<std::string> Region() override { return std::string("us-test-1"); }
  base::Result<cloudclient::AuthConfig> AuthType() override {
    return cloudclient::AuthConfig{"instance_principal", false, {}};
  }
};

// Objects live under (namespace, bucket, name). A missing object is refused
// with 404 and a request id, as the service refuses it.
class FakeObjectStore : public objectstorage::ObjectGetter {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Answer {
    std::string body;
    int status = 200;
  };
  std::map<Key, Answer> objects;
  std::vector<Key> requests;
  // When set, every request fails this way without a response (transport).
  std::optional<base::Error> transportFailure;
  int nextRequestId = 1;

  void Put(const std::string& ns, const std::string& bucket, const std::string& name, std::string body,
           int status = 200) {
    objects[{ns, bucket, name}] = Answer{std::move(body), status};
  }

  base::Result<objectstorage::GetObjectResponse> GetObject(const objectstorage::GetObjectRequest& r) override {
    Key key{r.namespaceName.value_or(""), r.bucketName.value_or(""), r.objectName.value_or("")};
    requests.push_back(key);
    if (transportFailure) return base::Fail(*transportFailure);
    std::string requestId = "req-" + std::to_string(nextRequestId++);
    auto it = objects.find(key);
    if (it == objects.end()) {
      return base::Fail(base::Error::Service(
          "Service error:ObjectNotFound. The object was not found. http status code: 404. Kvx request id: " +
              requestId,
          base::ServiceFailure{404, "ObjectNotFound", "The object was not found", requestId}));
    }
    objectstorage::GetObjectResponse response;
    response.statusCode = it->second.status;
    response.kvxRequestId = requestId;
    response.content = std::make_unique<base::StringReader>(it->second.body);
    return response;
  }
  void SetHost(const std::string& h) override { host = h; }
  std::string Host() const override { return host; }
  std::string host = "https://objectstorage.us-test-1.example";
};

// A fake clock that runs a hook after each sleep (a Stop arriving mid-wait).
class HookClock : public base::FakeClock {
 public:
  std::function<void(int sleepIndex)> onSleep;
  void Sleep(base::Duration d) override {
    base::FakeClock::Sleep(d);
    if (onSleep) onSleep(index_++);
  }

 private:
  int index_ = 0;
};

// The cloud clients an installer is built from, with failures to script.
struct FakeCloud {
  std::shared_ptr<FakeMetadata> metadata = std::make_shared<FakeMetadata>();
  std::shared_ptr<FakeConfigProvider> provider = std::make_shared<FakeConfigProvider>();
  std::shared_ptr<FakeObjectStore> storage = std::make_shared<FakeObjectStore>();
  std::optional<base::Error> providerError;
  std::optional<base::Error> storageError;

  CloudClients Clients() {
    CloudClients c;
    c.newMetadataClient = [this] { return metadata; };
    c.getConfigurationProvider = [this]() -> base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> {
      if (providerError) return base::Fail(*providerError);
      return provider;
    };
    c.newObjectStorageClient = [this](std::shared_ptr<cloudclient::ConfigurationProvider>)
        -> base::Result<std::shared_ptr<objectstorage::ObjectGetter>> {
      if (storageError) return base::Fail(*storageError);
      return storage;
    };
    return c;
  }
};

// Seams pointing at a temporary folder, the fake runner and a fake clock.
struct FakeHost {
  testsupport::TempDir dir;
  base::FakeProcessRunner runner;
  base::FakeClock clock;
  base::Env env;
  FakeHost() {
    env.runner = &runner;
    env.clock = &clock;
    env.paths.workDir = dir.File("work");
    env.paths.gpgKeyCentos7 = dir.File("keys/rpm-gpg-pub-key-centos7");
    env.paths.gpgKeyCentos8 = dir.File("keys/rpm-gpg-pub-key-centos8");
    env.paths.osRelease = dir.File("etc/os-release");
    env.paths.centosRelease = dir.File("etc/centos-release");
  }
};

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
  HookClock clock;
  StatusFields status;
  Config config;
  std::shared_ptr<FakeMetadata> metadata = std::make_shared<FakeMetadata>();
  std::shared_ptr<FakeConfigProvider> provider = std::make_shared<FakeConfigProvider>();
  std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();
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
                          .status = &status};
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
                                                                   .status = &status});
  }
};

}  // namespace telvar::testing
