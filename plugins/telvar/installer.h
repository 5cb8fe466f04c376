// TelvarAgentInstaller: the one object through which the controller does all
// package work. Building it fixes everything that depends on the operating
// system (paths, package format, verification command) and the cloud clients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/qelm/instancemetadata/metadata.h"
#include "cloudclient/common/configuration.h"
#include "cloudclient/objectstorage/object_storage.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/config.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {

// The four results of the version decision.
struct RemoteAgentInfo {
  std::string bucket;
  std::string packageName;
  std::string fallbackPackageName;
  std::string version;
};

// What the controller asks of the installer (fakes implement it in tests).
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() = 0;
  virtual bool isTelvarAgentOutdated(const std::string& targetVersion) = 0;
  virtual bool isMultipleVersionInstalled() = 0;
  virtual base::Result<void> uninstallConflictingFipsAndNonFips() = 0;
  virtual base::Result<void> installTelvarAgent(const std::string& bucket, const std::string& packageName,
                                                bool agentExists, const std::string& fallbackPackageName,
                                                const std::string& targetVersion) = 0;
};

// A prepared command: never run itself; each run works on a fresh copy.
struct CommandTemplate {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;  // appended after the inherited environment
};

// How the installer gets its cloud clients: the real cloud access layer in
// production, fakes in tests.
struct CloudClients {
  std::function<std::shared_ptr<instancemetadata::InstanceSource>()> newMetadataClient;
  std::function<base::Result<std::shared_ptr<common::ConfigurationProvider>>()> getConfigurationProvider;
  std::function<base::Result<std::shared_ptr<objectstorage::ObjectGetter>>(
      std::shared_ptr<common::ConfigurationProvider>)>
      newObjectStorageClient;
};

// Choices of how the installer is built.
struct InstallerOptions {
  // Key import, package-list update and tool installation during set-up;
  // off for a pass that must change nothing.
  bool prepareMachine = true;
};

class TelvarAgentInstaller : public PackageInstaller {
 public:
  // Set at construction and not changed afterwards (versionInfoV2 is refilled
  // by every pass).
  std::string osName;     // as the OS identification reported it, letter case kept
  std::string osVersion;  // general version number: "7", "8", "20", "2019"
  std::string cacheDir;
  std::string cachePackageFile;
  std::string versionFile;
  std::string cacheVersionInfoFile;
  std::string packageExtension;
  std::string sigVerMessage;
  std::string versionInfoBucketOverrideFile;
  std::shared_ptr<common::ConfigurationProvider> configProvider;
  const Config* config = nullptr;
  std::shared_ptr<objectstorage::ObjectGetter> objectstorageClient;
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient;
  VersionInfoV1 versionInfoV1;
  VersionInfoV2 versionInfoV2;
  CommandTemplate sigVerificationCmd;

  // Seams and the shared status fields.
  base::Env env;
  InstallerOptions options;
  StatusFields* status = &processStatus();

  // Set-up and OS profile.
  base::Result<void> configureOSSpecific();
  base::Result<void> configureObjectStorageClient();

  // Rollout document and targeting.
  base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() override;
  base::Result<void> getRemoteTelvarAgentVersionInfo(const std::string& objectName);
  std::string getVersionInfoBucket();
  base::Result<void> parseVersionInfo(VersionInfoV2& record, const std::string& objectName, const std::string& path);

  // Package retrieval.
  std::string getObjectStorageNamespace(const std::string& region);
  base::Result<void> downloadFromObjectStorage(const std::string& ns, const std::string& bucket,
                                               const std::string& objectName, const std::string& path);
  base::Result<void> downloadTelvarAgent(const std::string& bucket, const std::string& packageName,
                                         const std::string& fallbackPackageName);
  base::Result<void> initialDelay();
  base::Result<void> downloadJitter();
  void cleanupTempFile();

  // Installed-version detection.
  bool isTelvarAgentOutdated(const std::string& targetVersion) override;
  bool isMultipleVersionInstalled() override;
  void updateVersionFile(const std::string& version);

  // Signature verification and key set-up.
  base::Result<void> verifySignature();
  base::Result<void> importGpgKeyForCentOS();
  base::Result<void> importGpgKeyForUbuntu();
  base::Result<void> updateAptForUbuntu();
  base::Result<void> installDpkgSigForUbuntu();

  // Install, upgrade, downgrade, uninstall.
  base::Result<void> installTelvarAgent(const std::string& bucket, const std::string& packageName, bool agentExists,
                                        const std::string& fallbackPackageName,
                                        const std::string& targetVersion) override;
  base::Result<void> uninstallConflictingFipsAndNonFips() override;
  bool saveQelmDirIfExists();
  void recoverQelmDir();
};

// Builds the installer in the fixed order: metadata client, configuration
// provider, object storage client, general version number, OS profile,
// development-region endpoint.
base::Result<std::unique_ptr<TelvarAgentInstaller>> newTelvarAgentInstaller(const std::string& osName,
                                                                           const std::string& osVersionText,
                                                                           const Config& config,
                                                                           const CloudClients& clients,
                                                                           base::Env env = {},
                                                                           InstallerOptions options = {});

base::Result<std::string> getVersionNumber(const std::string& osName, const std::string& version);
bool isSupportedLinuxOS(const std::string& name);
bool isSupportedOS(const std::string& name);

// Free functions of the version check and install steps.
bool isVersionSame(base::ProcessRunner& runner, const std::string& packageName, const std::string& osName,
                   const std::string& packageFile);
std::string parseDebVersion(const std::string& output);
base::Result<void> uninstallAgent(base::ProcessRunner& runner, const std::string& installedList,
                                  const std::string& osName);

// Download helper: copies stream into path (created or truncated, 0666 before
// the umask) in chunks.
base::Result<void> writeToFile(const std::string& path, base::Reader& stream);

}  // namespace telvar
