// Fakes of the cloud clients the installer holds, and a fixture that builds
// installers over a temporary working directory and the fake runner.
#pragma once

#include <memory>
#include <string>

#include "agent/common/base/env.h"
#include "agent/common/base/process.h"
#include "plugins/telvar/installer.h"
#include "tests/support/temp_dir.h"

namespace telvar::testing {

class FakeInstanceSource : public instancemetadata::InstanceSource {
 public:
  base::Result<instancemetadata::InstanceMetadata> result = instancemetadata::InstanceMetadata{};
  base::Result<instancemetadata::InstanceMetadata> Get() override { return result; }
};

class FakeConfigurationProvider : public common::ConfigurationProvider {
 public:
  base::Result<common::PrivateKey> PrivateRSAKey() override { return base::Fail("no key"); }
  base::Result<std::string> KeyID() override { return std::string("key-id"); }
  base::Result<std::string> TenancyQRN() override { return std::string("qrn.tenancy.one"); }
  base::Result<std::string> UserQRN() override { return std::string(""); }
  base::Result<std::string> KeyFingerprint() override { return std::string(""); }
  base::Result<std::string> Region() override { return std::string("us-one-1"); }
  base::Result<common::AuthConfig> AuthType() override { common::AuthConfig c;
    c.AuthType = "instance_principal";
    return c; }
};

class FakeObjectGetter : public objectstorage::ObjectGetter {
 public:
  std::string host = "https://objectstorage.us-one-1.example";
  base::Result<objectstorage::GetObjectResponse> GetObject(const objectstorage::GetObjectRequest&) override {
    return base::Fail("not used");
  }
  void SetHost(const std::string& h) override { host = h; }
  std::string Host() const override { return host; }
};

struct FakeCloud {
  std::shared_ptr<FakeInstanceSource> metadata = std::make_shared<FakeInstanceSource>();
  std::shared_ptr<FakeConfigurationProvider> provider = std::make_shared<FakeConfigurationProvider>();
  std::shared_ptr<FakeObjectGetter> storage = std::make_shared<FakeObjectGetter>();
  std::optional<base::Error> providerError;
  std::optional<base::Error> storageError;

  CloudClients Clients() {
    CloudClients c;
    c.newMetadataClient = [this] { return metadata; };
    c.getConfigurationProvider = [this]() -> base::Result<std::shared_ptr<common::ConfigurationProvider>> {
      if (providerError) return base::Fail(*providerError);
      return provider;
    };
    c.newObjectStorageClient =
        [this](std::shared_ptr<common::ConfigurationProvider>)
        -> base::Result<std::shared_ptr<objectstorage::ObjectGetter>> {
      if (storageError) return base::Fail(*storageError);
      return storage;
    };
    return c;
  }
};

// Seams pointing at a temporary folder and the fake runner.
struct FakeHost {
  testsupport::TempDir dir;
  base::FakeProcessRunner runner;
  base::Env env;
  FakeHost() {
    env.runner = &runner;
    env.paths.workDir = dir.File("work");
    env.paths.gpgKeyCentos7 = dir.File("keys/rpm-gpg-pub-key-centos7");
    env.paths.gpgKeyCentos8 = dir.File("keys/rpm-gpg-pub-key-centos8");
    env.paths.osRelease = dir.File("etc/os-release");
    env.paths.centosRelease = dir.File("etc/centos-release");
  }
};

}  // namespace telvar::testing
