// Building the installer: cloud clients, the general OS version number, the
// per-family profile and machine preparation, and the development-region
// object storage endpoint.
#include "plugins/telvar/installer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/common_utils.h"

namespace telvar {

namespace {

const std::string kWindowsUsersDir = "C:\\Users\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";
const std::string kWindowsServiceProfilesDir =
    "C:\\Windows\\ServiceProfiles\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";

// A decimal floating-point text, whole: optional sign, digits with an
// optional fraction, optional exponent. Values that do not fit a 64-bit
// integer after truncation are refused, as they name no OS version.
base::Result<int64_t> parseVersionNumber(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::invalid_argument || end != s.data() + s.size() || s.empty()) {
    return base::Failf("parsing {:?}: invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || value >= 9223372036854775808.0 ||
      value < -9223372036854775808.0) {
    return base::Failf("parsing {:?}: value out of range", text);
  }
  return static_cast<int64_t>(value);
}

}  // namespace

bool isSupportedLinuxOS(const std::string& name) { return isRpmFamily(name) || isDebFamily(name); }

bool isSupportedOS(const std::string& name) { return isSupportedLinuxOS(name) || isWindows(name); }

base::Result<std::string> getVersionNumber(const std::string& osName, const std::string& version) {
  if (!isSupportedOS(osName)) return base::Failf("failed to get version number for unsupported os {}", osName);
  std::string text = version;
  if (isWindows(osName)) {
    for (const char* year : {"2012", "2016", "2019", "2022"}) {
      if (version.find(year) != std::string::npos) {
        text = year;
        break;
      }
    }
  }
  auto number = parseVersionNumber(text);
  if (!number) {
    LOGF("os version {} is not number, err: [{}]", text, number.error());
    return base::Failf("os version {} is not number, err: [{}]", text, number.error());
  }
  LOGF("get general version number {} for os {}", *number, osName);
  return std::to_string(*number);
}

base::Result<std::unique_ptr<TelvarAgentInstaller>> newTelvarAgentInstaller(const std::string& osName,
                                                                           const std::string& osVersionText,
                                                                           const Config& config,
                                                                           const CloudClients& clients,
                                                                           base::Env env, InstallerOptions options) {
  LOGF("start initializing Telvar agent installer");
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient;
  if (clients.newMetadataClient) metadataClient = clients.newMetadataClient();

  auto provider = clients.getConfigurationProvider
                      ? clients.getConfigurationProvider()
                      : base::Result<std::shared_ptr<common::ConfigurationProvider>>(
                            base::Fail("no configuration provider source"));
  if (!provider) {
    LOGF("failed to get configuration provider, err: [{}]", provider.error());
    return base::Failf("failed to get configuration provider, err: [{}]", provider.error());
  }

  LOGF("start initializing object storage client");
  auto storage = clients.newObjectStorageClient
                     ? clients.newObjectStorageClient(*provider)
                     : base::Result<std::shared_ptr<objectstorage::ObjectGetter>>(
                           base::Fail("no object storage client source"));
  if (!storage) {
    LOGF("failed to initialize object storage client, err: [{}]", storage.error());
    return base::Failf("failed to initialize object storage client, err: [{}]", storage.error());
  }
  LOGF("finish initializing object storage client");

  auto number = getVersionNumber(osName, osVersionText);
  if (!number) {
    LOGF("failed to get general os version number, err: [{}]", number.error());
    return base::Fail(number.error());
  }

  auto installer = std::make_unique<TelvarAgentInstaller>();
  installer->osName = osName;
  installer->osVersion = *number;
  installer->config = &config;
  installer->configProvider = *provider;
  installer->objectstorageClient = *storage;
  installer->metadataClient = metadataClient;
  installer->env = env;
  installer->options = options;

  if (auto r = installer->configureOSSpecific(); !r) {
    LOGF("failed to configure os specific info, err: [{}]", r.error());
    return base::Fail(r.error());
  }
  if (auto r = installer->configureObjectStorageClient(); !r) {
    LOGF("failed to configure object storage client, err: [{}]", r.error());
    return base::Fail(r.error());
  }
  LOGF("finish initializing Telvar agent installer");
  return installer;
}

base::Result<void> TelvarAgentInstaller::configureOSSpecific() {
  LOGF("start configuring os specific info");
  if (isWindows(osName)) {
    LOGF("Windows version: {}", osVersion);
    bool serviceProfile =
        osVersion.find("2019") != std::string::npos || osVersion.find("2022") != std::string::npos;
    cacheDir = serviceProfile ? kWindowsServiceProfilesDir : kWindowsUsersDir;
    packageExtension = ".msi";
    cachePackageFile = cacheDir + "\\temp-telvar" + packageExtension;
    versionFile = cacheDir + "\\agent-version";
    cacheVersionInfoFile = cacheDir + "\\temp-version-info.yml";
    versionInfoBucketOverrideFile = cacheDir + "\\version_info_bucket_override";
    sigVerificationCmd = {"PowerShell",
                          {"Get-AuthenticodeSignature", "-FilePath", cachePackageFile,
                           " | Select-Object -Property Status"},
                          {}};
    sigVerMessage = "Valid";
  } else if (isDebFamily(osName)) {
    cacheDir = env.paths.workDir;
    packageExtension = ".deb";
    cachePackageFile = base::JoinPath({cacheDir, "temp-telvar.deb"});
    versionFile = base::JoinPath({cacheDir, "agent-version"});
    cacheVersionInfoFile = base::JoinPath({cacheDir, "temp-version-info.yml"});
    versionInfoBucketOverrideFile = base::JoinPath({cacheDir, "version_info_bucket_override"});
    sigVerificationCmd = {"/usr/bin/sudo",
                          {"/usr/bin/dpkg-sig", "--verify", cachePackageFile},
                          {"DEBIAN_FRONTEND=noninteractive"}};
    sigVerMessage = "GOODSIG";
    if (!options.prepareMachine) {
      LOGF("finish configuring os specific info");
      return {};
    }
    if (auto r = importGpgKeyForUbuntu(); !r) {
      LOGF("failed to import gpg pub key, err: [{}]", r.error());
      return r;
    }
    if (auto r = updateAptForUbuntu(); !r) {
      LOGF("failed to update apt, err: [{}]", r.error());
      return r;
    }
    if (auto r = installDpkgSigForUbuntu(); !r) {
      LOGF("failed to install dpkg-sig, err: [{}]", r.error());
      return r;
    }
  } else {
    cacheDir = env.paths.workDir;
    packageExtension = ".rpm";
    cachePackageFile = base::JoinPath({cacheDir, "temp-telvar.rpm"});
    versionFile = base::JoinPath({cacheDir, "agent-version"});
    cacheVersionInfoFile = base::JoinPath({cacheDir, "temp-version-info.yml"});
    versionInfoBucketOverrideFile = base::JoinPath({cacheDir, "version_info_bucket_override"});
    sigVerificationCmd = {"/bin/rpm", {"-Kv", cachePackageFile}, {}};
    sigVerMessage = "Signature";
    if (options.prepareMachine && equalFoldName(osName, "CentOS Linux")) {
      if (auto r = importGpgKeyForCentOS(); !r) {
        LOGF("failed to import gpg pub key, err: [{}]", r.error());
        return r;
      }
    }
  }
  LOGF("finish configuring os specific info");
  return {};
}

base::Result<void> TelvarAgentInstaller::configureObjectStorageClient() {
  auto metadata = clients::GetMetadata(metadataClient);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  if (base::EqualFold(metadata->CanonicalRegionName, base::settings::DevRegion()) && objectstorageClient) {
    objectstorageClient->SetHost(base::settings::DevObjectStorageEndpoint());
  }
  return {};
}

}  // namespace telvar
