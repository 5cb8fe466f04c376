/*
 * Builds the installer for one machine and carries out its work: deciding which agent package the
 * machine should get, then downloading, verifying and installing it. newTelvarAgentInstaller
 * gathers the cloud clients, the OS version number and the package family, and hands them to the
 * constructor. The decision comes back as a RemoteAgentInfo, which the caller passes on to
 * installTelvarAgent. What differs between package families is left to the PackageFamily object
 * and its profile, and the version file links an install to the later question of whether the
 * agent is outdated. Failures are returned as results, most of them logged on the way.
 */
#include "plugins/telvar/installer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "agent/common/base/text.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/signature.h"
#include "plugins/telvar/targeting_log.h"

namespace telvar {

namespace {

// A decimal floating-point text, whole: optional sign, digits with an
// optional fraction, optional exponent. Values that do not fit a 64-bit
// integer after truncation are refused, as they name no OS version.
base::Result<int64_t> parseVersionNumber(const std::string& text) {
  std::string_view s = text;
  // std::from_chars takes no leading plus, so one is removed here. In "+-5" it stays, because
  // removing it would let the rest parse as -5; with it the text is refused.
  if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The whole text must be used up: "8.9" passes and "8.9x" does not. This comes before the range
  // test, so "1e999x" counts as bad syntax and "1e999" as out of range.
  if (ec == std::errc::invalid_argument || end != s.data() + s.size() || s.empty()) {
    return base::Failf("parsing {:?}: invalid syntax", text);
  }
  // from_chars also reads "inf" and "nan", which isfinite turns away. The upper bound is 2^63, one
  // more than the largest int64_t, so it is excluded with >=; -2^63 itself fits and is allowed.
  // The cast below is undefined for a value outside these bounds.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || value >= 9223372036854775808.0 ||
      value < -9223372036854775808.0) {
    return base::Failf("parsing {:?}: value out of range", text);
  }
  // The cast drops the fraction: 20.04 becomes 20.
  return static_cast<int64_t>(value);
}

// Chooses the package family and prepares the machine for it.
base::Result<std::unique_ptr<PackageFamily>> configureOSSpecific(FamilyKind kind, FamilySetup setup,
                                                                 bool prepareMachine) {
  LOGF("start configuring os specific info");
  std::unique_ptr<PackageFamily> family = newPackageFamily(kind, std::move(setup));
  // With prepareMachine false the family object is built and the machine is not prepared. When
  // preparing fails, the family is discarded with the error.
  if (prepareMachine) {
    if (auto r = family->prepareMachine(); !r) return base::Fail(r.error());
  }
  LOGF("finish configuring os specific info");
  return family;
}

// In the development region the object storage client talks to that realm's endpoint.
base::Result<void> configureObjectStorageClient(const std::shared_ptr<instancemetadata::InstanceSource>& metadataClient,
                                                objectstorage::ObjectGetter* storage, const base::Settings& settings) {
  // Read before storage is looked at, so a metadata failure is reported even when there is no
  // client to configure.
  auto metadata = clients::GetMetadata(metadataClient);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  // The region name is compared without regard to case. In any other region the client keeps the
  // host it was created with.
  if (storage && base::EqualFold(metadata->canonicalRegionName, settings.devRegion)) {
    storage->SetHost(settings.devObjectStorageEndpoint);
  }
  return {};
}

}  // namespace

bool isSupportedOS(const std::string& name) { return familyOf(name).has_value(); }

base::Result<std::string> getVersionNumber(const std::string& osName, const std::string& version) {
  auto kind = familyOf(osName);
  if (!kind) return base::Failf("failed to get version number for unsupported os {}", osName);
  // The family decides which part of the version stands for the number. If it hands back "8.9",
  // the result is "8".
  std::string text = versionNumberText(*kind, version);
  auto number = parseVersionNumber(text);
  if (!number) {
    LOGF("os version {} is not number, err: [{}]", text, number.error());
    return base::Failf("os version {} is not number, err: [{}]", text, number.error());
  }
  LOGF("get general version number {} for os {}", *number, osName);
  return std::to_string(*number);
}

// The order matters: the clients and the OS version are settled first, so an unsupported OS or an
// unreadable version ends the call before the machine is prepared. config is handed on by address,
// so the caller has to keep it alive as long as the installer.
base::Result<std::unique_ptr<TelvarAgentInstaller>> newTelvarAgentInstaller(
    const std::string& osName, const std::string& osVersionText, const Config& config, const CloudClients& clients,
    base::Env env, StatusFields& status, InstallerOptions options) {
  LOGF("start initializing Telvar agent installer");
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient;
  if (clients.newMetadataClient) metadataClient = clients.newMetadataClient();

  // A source that is not set becomes an ordinary error, reported by the same branch as a provider
  // that fails. The object storage client below is treated the same way.
  auto provider = clients.getConfigurationProvider ? clients.getConfigurationProvider()
                                                   : base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>>(
                                                         base::Fail("no configuration provider source"));
  if (!provider) {
    LOGF("failed to get configuration provider, err: [{}]", provider.error());
    return base::Failf("failed to get configuration provider, err: [{}]", provider.error());
  }

  LOGF("start initializing object storage client");
  auto storage =
      clients.newObjectStorageClient
          ? clients.newObjectStorageClient(*provider)
          : base::Result<std::shared_ptr<objectstorage::ObjectGetter>>(base::Fail("no object storage client source"));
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

  // getVersionNumber has established that the name is supported.
  auto family = configureOSSpecific(*familyOf(osName), {osName, *number, env, options.tempDir}, options.prepareMachine);
  if (!family) {
    LOGF("failed to configure os specific info, err: [{}]", family.error());
    return base::Fail(family.error());
  }
  // Changes the client in place through the shared pointer, so the installer built below gets it
  // with the right host. A failure here comes after the machine may have been prepared, and that
  // is not undone.
  if (auto r = configureObjectStorageClient(metadataClient, storage->get(), env.settings); !r) {
    LOGF("failed to configure object storage client, err: [{}]", r.error());
    return base::Fail(r.error());
  }

  auto installer = std::make_unique<TelvarAgentInstaller>(InstallerParts{.osName = osName,
                                                                         .osVersion = *number,
                                                                         .family = std::move(*family),
                                                                         .configProvider = *provider,
                                                                         .metadataClient = metadataClient,
                                                                         .objectstorageClient = *storage,
                                                                         .config = &config,
                                                                         .env = env,
                                                                         .status = status});
  LOGF("finish initializing Telvar agent installer");
  return installer;
}

// platform_ reads o.family before family_ takes it over, and fetcher_ and versionFile_ read
// family_ afterwards. Members are initialized in the order the class declares them, not in the
// order of this list, so the declarations must keep platform_, family_ and then the other two.
// metadataClient is copied, not moved, because two members share it.
TelvarAgentInstaller::TelvarAgentInstaller(InstallerParts o)
    : platform_{o.osName, o.osVersion, o.family->profile().packageExtension, std::string(buildArchName())},
      family_(std::move(o.family)),
      configProvider_(std::move(o.configProvider)),
      metadataClient_(o.metadataClient),
      fetcher_(FetcherOptions{.objectstorageClient = std::move(o.objectstorageClient),
                              .metadataClient = o.metadataClient,
                              .config = o.config,
                              .cachePackageFile = family_->profile().cachePackageFile,
                              .cacheVersionInfoFile = family_->profile().cacheVersionInfoFile,
                              .versionInfoBucketOverrideFile = family_->profile().versionInfoBucketOverrideFile,
                              .env = o.env,
                              .status = o.status}),
      versionFile_(family_->profile().versionFile, *o.env.files),
      env_(o.env) {}

base::Result<RemoteAgentInfo> TelvarAgentInstaller::getRemoteTelvarAgentInfoV2() {
  const std::string objectName(kVersionInfoV2ObjectName);
  LOGF("start getting bucket, package name, fallback package name, Telvar agent version from {}", objectName);
  // Held to the end of the method: the version document is fetched into a file and read back from
  // it below, so whatever this object does when destroyed has to come after the parse.
  auto cleanup = fetcher_.tempFiles();

  if (auto got = fetcher_.getRemoteTelvarAgentVersionInfo(objectName); !got) {
    LOGF("not able to get remote Telvar agent version info {} from object storage, err: [{}]", objectName, got.error());
    return base::Fail(got.error());
  }
  const std::string& documentFile = fetcher_.cacheVersionInfoFile();
  // Fills the member versionInfoV2_ from the fetched file; decideTarget reads it further down, so
  // the parse must have succeeded by then.
  if (auto parsed = parseVersionInfo(*env_.files, versionInfoV2_, objectName, documentFile); !parsed) {
    LOGF("failed to parse {} from cache file {}, err: [{}]", objectName, documentFile, parsed.error());
    return base::Fail(parsed.error());
  }
  auto metadata = clients::GetMetadata(metadataClient_);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  // A missing provider is turned into an error here instead of being dereferenced.
  auto tenancy = configProvider_ ? configProvider_->TenancyQRN()
                                 : base::Result<std::string>(base::Fail("configuration provider is null"));
  if (!tenancy) {
    LOGF("failed to get tenancy QRN from config provider, err: [{}]", tenancy.error());
    return base::Fail(tenancy.error());
  }
  // The realm key is left empty when the metadata has no region information; that alone does not
  // stop the decision.
  InstanceIdentity who{.tenancy = std::move(*tenancy),
                       .compartment = metadata->compartmentId,
                       .instance = metadata->id,
                       .tags = metadata->freeformTags,
                       .realmKey = metadata->regionInfo ? metadata->regionInfo->realmKey : std::string()};
  LOGF("the instance has tenancy QRN {}, compartment QRN {}, instance QRN {}, freeformTags {}", who.tenancy,
       who.compartment, who.instance, base::MapText(who.tags));

  TargetingLog trace;
  auto decision = decideTarget(versionInfoV2_, platform_, who, &trace);
  if (!decision) {
    LOGF("failed to decide remote Telvar agent version, err: [{}]", decision.error());
    return base::Fail(decision.error());
  }
  // Moves the strings out of the decision, which is why the log line below reads them from info.
  RemoteAgentInfo info{.bucket = std::move(decision->bucket),
                       .packageName = std::move(decision->packageName),
                       .fallbackPackageName = std::move(decision->fallbackPackageName),
                       .version = std::move(decision->version)};
  LOGF("finish getting bucket {}, package name {}, fallback package name {}, Telvar agent version {} from {}",
       info.bucket, info.packageName, info.fallbackPackageName, info.version, objectName);
  return info;
}

bool TelvarAgentInstaller::isTelvarAgentOutdated(const std::string& targetVersion) {
  // Answered by the version file, which installTelvarAgent updates, and not by asking the package
  // manager.
  return versionFile_.isTelvarAgentOutdated(targetVersion);
}

bool TelvarAgentInstaller::isMultipleVersionInstalled() { return family_->isMultipleVersionInstalled(); }

base::Result<void> TelvarAgentInstaller::uninstallConflictingFipsAndNonFips() {
  auto metadata = clients::GetMetadata(metadataClient_);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  return family_->uninstallConflictingFipsAndNonFips(metadata->regionInfo ? metadata->regionInfo->realmKey
                                                                          : std::string());
}

base::Result<void> TelvarAgentInstaller::verifySignature() {
  // Neither a path nor a version is passed: the command and the message to look for come from the
  // family's profile. It therefore has to run after the download has put the package in place.
  return telvar::verifySignature(*env_.runner, family_->profile().sigVerificationCmd, family_->profile().sigVerMessage);
}

base::Result<void> TelvarAgentInstaller::installTelvarAgent(const RemoteAgentInfo& info, bool agentExists) {
  const std::string& targetVersion = info.version;
  LOGF("start installing {} Telvar agent as an upgrade", targetVersion);
  auto cleanup = fetcher_.tempFiles();
  const std::string& packageFile = fetcher_.cachePackageFile();

  // A wait that ends with an error gives up the install before anything is downloaded.
  if (auto waited = fetcher_.initialDelay(); !waited) {
    LOGF("quit downloading, err: [{}]", waited.error());
    return waited;
  }
  if (auto downloaded = fetcher_.downloadTelvarAgent(info.bucket, info.packageName, info.fallbackPackageName);
      !downloaded) {
    LOGF("failed to download and write Telvar agent to temp file {}, err: [{}]", packageFile, downloaded.error());
    return downloaded;
  }
  if (auto verified = verifySignature(); !verified) {
    std::string text = fmt::format("failed to verify signature of Telvar agent package, err: [{}]", verified.error());
    LOGF("{}", text);
    // The new error carries the original as its cause, so a caller can still examine what went
    // wrong beneath the longer text.
    return base::Fail(base::Error(text, verified.error()));
  }
  // Asked after the download and the signature check, so a matching version does not skip either.
  // The version file is still updated, or the outdated check would go on comparing against the
  // earlier entry.
  if (agentExists && family_->isVersionSame(info.packageName)) {
    LOGF("installed version is same as new version, skip installation");
    versionFile_.updateVersionFile(targetVersion);
    return {};
  }

  auto outcome = family_->install(agentExists);
  // Two kinds of failure are kept apart: no outcome at all, and an outcome whose command failed.
  // The outcome's error is read in the second case alone, once ok() has said no.
  if (!outcome) return base::Fail(outcome.error());
  if (!outcome->ok()) {
    LOGF("failed to execute the command to install Telvar agent, err: [{}]", *outcome->error);
    return base::Fail(*outcome->error);
  }

  // Written after the install has succeeded. Written earlier, a failed install would leave the
  // target version on record and the agent would no longer count as outdated.
  versionFile_.updateVersionFile(targetVersion);
  LOGF("finish installing Telvar agent with version {}", targetVersion);
  return {};
}

}  // namespace telvar
