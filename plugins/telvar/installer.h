// TelvarAgentInstaller: the one object through which the controller does all
// package work. It is a thin front over the pieces of the package flow: the
// targeting decision, the package fetcher, the signature check, the package
// family chosen when it is built, and the version file. The target version
// travels one way through them: document, decision, fetch, verify, install,
// version file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/qelm/instancemetadata/metadata.h"
#include "cloudclient/common/configuration.h"
#include "cloudclient/objectstorage/object_storage.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/config.h"
#include "plugins/telvar/objectstorage.h"
#include "plugins/telvar/package_family.h"
#include "plugins/telvar/package_installer.h"
#include "plugins/telvar/targeting.h"
#include "plugins/telvar/version_file.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {

// How the installer gets its cloud clients: the real cloud access layer in
// production, fakes in tests.
struct CloudClients {
  std::function<std::shared_ptr<instancemetadata::InstanceSource>()> newMetadataClient;
  std::function<base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>>()> getConfigurationProvider;
  std::function<base::Result<std::shared_ptr<objectstorage::ObjectGetter>>(
      std::shared_ptr<cloudclient::ConfigurationProvider>)>
      newObjectStorageClient;
};

// What an installer is made of.
struct InstallerParts {
  std::string osName;                     // as the OS identification reported it, letter case kept; the document's key
  std::string osVersion;                  // general version number: "7", "8", "20", "2019"
  std::unique_ptr<PackageFamily> family;  // built for that version number
  std::shared_ptr<cloudclient::ConfigurationProvider> configProvider;  // supplies the tenancy
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient;
  std::shared_ptr<objectstorage::ObjectGetter> objectstorageClient;
  const Config* config = nullptr;  // the download delay and jitter; not owned
  base::Env env;
  StatusFields& status;
};

// Choices of how the installer is built.
struct InstallerOptions {
  // Key import, package-list update and tool installation during set-up;
  // off for a pass that must change nothing.
  bool prepareMachine = true;
  // Where the downloaded document and package go; empty: the working directory.
  std::string tempDir;
};

class TelvarAgentInstaller : public PackageInstaller {
 public:
  explicit TelvarAgentInstaller(InstallerParts parts);

  // Downloads and parses the rollout document and decides bucket, package
  // names and version for this instance.
  base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() override;
  bool isTelvarAgentOutdated(const std::string& targetVersion) override;
  bool isMultipleVersionInstalled() override;
  base::Result<void> uninstallConflictingFipsAndNonFips() override;
  // Waits, downloads, verifies and has the family install one package.
  base::Result<void> installTelvarAgent(const RemoteAgentInfo& info, bool agentExists) override;
  // Checks the downloaded package with the family's tool and marker.
  base::Result<void> verifySignature();

  const TargetPlatform& platform() const { return platform_; }
  const PackageFamily& family() const { return *family_; }
  // The parsed rollout document, refilled by every pass.
  const VersionInfoV2& versionInfoV2() const { return versionInfoV2_; }

 private:
  TargetPlatform platform_;
  std::unique_ptr<PackageFamily> family_;
  std::shared_ptr<cloudclient::ConfigurationProvider> configProvider_;
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient_;
  PackageFetcher fetcher_;
  VersionFile versionFile_;
  base::Env env_;
  VersionInfoV2 versionInfoV2_;
};

// Builds the installer in the fixed order: metadata client, configuration
// provider, object storage client, general version number, package family
// and machine preparation, development-region endpoint.
base::Result<std::unique_ptr<TelvarAgentInstaller>> newTelvarAgentInstaller(
    const std::string& osName, const std::string& osVersionText, const Config& config, const CloudClients& clients,
    base::Env env, StatusFields& status, InstallerOptions options = {});

base::Result<std::string> getVersionNumber(const std::string& osName, const std::string& version);
bool isSupportedOS(const std::string& name);

}  // namespace telvar
