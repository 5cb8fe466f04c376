// The rollout document: its decoding, where it is fetched from, and the
// decision that turns it and the instance's identity into bucket, package
// names and target version.
#include "plugins/telvar/version_info_config.h"

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/targeting.h"
#include "plugins/telvar/targeting_log.h"

namespace telvar {
namespace {

void decodeTargetQRNInfo(configutil::Decoder& d, const YAML::Node& node, TargetQRNInfo& out) {
  d.Record(node, "telvar.TargetQRNInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "tenancyQRNList") d.TextSeq(value, out.TenancyQRNList);
    else if (key == "compartmentQRNList") d.TextSeq(value, out.CompartmentQRNList);
    else if (key == "instanceQRNList") d.TextSeq(value, out.InstanceQRNList);
  });
}

void decodeFreeformTagInfo(configutil::Decoder& d, const YAML::Node& node, FreeformTagInfo& out) {
  d.Record(node, "telvar.FreeformTagInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "tagKey") d.Text(value, out.TagKey);
    else if (key == "tagVal") d.Text(value, out.TagVal);
    else if (key == "isQRNRestricted") d.Bool(value, out.IsQRNRestricted);
    else if (key == "targetQRNInfo") decodeTargetQRNInfo(d, value, out.TargetQRNInfo);
  });
}

void decodePostStableVersionInfo(configutil::Decoder& d, const YAML::Node& node, PostStableVersionInfo& out) {
  d.Record(node, "telvar.PostStableVersionInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "agentVersion") d.Text(value, out.AgentVersion);
    else if (key == "targetQRNInfo") decodeTargetQRNInfo(d, value, out.TargetQRNInfo);
    else if (key == "freeformTagInfoList")
      d.Seq(value, out.FreeformTagInfoList, "[]telvar.FreeformTagInfo", decodeFreeformTagInfo);
  });
}

void decodeOSSpecific(configutil::Decoder& d, const YAML::Node& node, VersionInfoOSSpecific& out) {
  d.Record(node, "telvar.VersionInfoOSSpecific", [&](const std::string& key, const YAML::Node& value) {
    if (key == "prefix") d.Text(value, out.Prefix);
    else if (key == "stableVersion") d.Text(value, out.StableVersion);
    else if (key == "postStableVersionComposite")
      d.Map(value, out.PostStableVersionComposite, "map[string][]telvar.PostStableVersionInfo",
            [](configutil::Decoder& d, const YAML::Node& n, std::vector<PostStableVersionInfo>& list) {
              d.Seq(n, list, "[]telvar.PostStableVersionInfo", decodePostStableVersionInfo);
            });
  });
}

}  // namespace

void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV2& out) {
  d.Record(node, "telvar.VersionInfoV2", [&](const std::string& key, const YAML::Node& value) {
    if (key == "versionInfoComposite")
      d.Map(value, out.VersionInfoComposite, "map[string]telvar.VersionInfoOSSpecific", decodeOSSpecific);
  });
}

void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV1& out) {
  d.Record(node, "telvar.VersionInfoV1", [&](const std::string& key, const YAML::Node& value) {
    if (key == "agentVersion") d.Text(value, out.AgentVersion);
    else if (key == "packagePrefix") d.Text(value, out.PackagePrefix);
    else if (key == "repoInfo")
      d.Map(value, out.RepoInfo, "map[string]map[string]telvar.BucketInfo",
            [](configutil::Decoder& d, const YAML::Node& n, std::map<std::string, BucketInfo>& repo) {
              d.Map(n, repo, "map[string]telvar.BucketInfo",
                    [](configutil::Decoder& d, const YAML::Node& b, BucketInfo& info) {
                      d.Record(b, "telvar.BucketInfo", [&](const std::string& key, const YAML::Node& value) {
                        if (key == "bucket") d.Text(value, info.Bucket);
                      });
                    });
            });
  });
}

base::Result<RemoteAgentInfo> TelvarAgentInstaller::getRemoteTelvarAgentInfoV2() {
  const std::string objectName(kVersionInfoV2ObjectName);
  LOGF("start getting bucket, package name, fallback package name, Telvar agent version from {}", objectName);
  // The downloaded document (and any package file) must not outlive this pass.
  struct Cleanup {
    TelvarAgentInstaller* self;
    ~Cleanup() { self->cleanupTempFile(); }
  } cleanup{this};

  if (auto got = getRemoteTelvarAgentVersionInfo(objectName); !got) {
    LOGF("not able to get remote Telvar agent version info {} from object storage, err: [{}]", objectName,
         got.error());
    return base::Fail(got.error());
  }
  if (auto parsed = parseVersionInfo(versionInfoV2, objectName, cacheVersionInfoFile); !parsed) {
    LOGF("failed to parse {} from cache file {}, err: [{}]", objectName, cacheVersionInfoFile, parsed.error());
    return base::Fail(parsed.error());
  }
  auto metadata = clients::GetMetadata(metadataClient);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  if (!configProvider) {
    LOGF("failed to get tenancy QRN from config provider, err: [{}]", "configuration provider is null");
    return base::Fail("configuration provider is null");
  }
  auto tenancy = configProvider->TenancyQRN();
  if (!tenancy) {
    LOGF("failed to get tenancy QRN from config provider, err: [{}]", tenancy.error());
    return base::Fail(tenancy.error());
  }
  InstanceIdentity who{.tenancy = std::move(*tenancy),
                       .compartment = metadata->CompartmentID,
                       .instance = metadata->ID,
                       .tags = metadata->FreeformTags,
                       .realmKey = metadata->RegionInfo ? metadata->RegionInfo->RealmKey : std::string()};
  LOGF("the instance has tenancy QRN {}, compartment QRN {}, instance QRN {}, freeformTags {}", who.tenancy,
       who.compartment, who.instance, tagsText(who.tags));

  TargetingLog trace;
  auto decision = decideTarget(versionInfoV2, {osName, osVersion, packageExtension}, who, &trace);
  if (!decision) {
    LOGF("failed to decide remote Telvar agent version, err: [{}]", decision.error());
    return base::Fail(decision.error());
  }
  RemoteAgentInfo info{.bucket = std::move(decision->bucket),
                       .packageName = std::move(decision->packageName),
                       .fallbackPackageName = std::move(decision->fallbackPackageName),
                       .version = std::move(decision->version)};
  LOGF("finish getting bucket {}, package name {}, fallback package name {}, Telvar agent version {} from {}",
       info.bucket, info.packageName, info.fallbackPackageName, info.version, objectName);
  return info;
}

base::Result<void> TelvarAgentInstaller::getRemoteTelvarAgentVersionInfo(const std::string& objectName) {
  LOGF("start getting remote Telvar agent version info {} from object storage", objectName);
  auto metadata = clients::GetMetadata(metadataClient);
  if (!metadata) {
    LOGF("failed to get region from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  LOGF("start downloading and writing {} into file {}", objectName, cacheVersionInfoFile);
  std::string ns = getObjectStorageNamespace(metadata->CanonicalRegionName);
  std::string bucket = getVersionInfoBucket();
  if (auto got = downloadFromObjectStorage(ns, bucket, objectName, cacheVersionInfoFile); !got) {
    LOGF("failed to download and write file {} to cache {}, err: [{}]", objectName, cacheVersionInfoFile,
         got.error());
    return base::Fail(got.error());
  }
  LOGF("finish getting remote Telvar agent version info {} from object storage", objectName);
  return {};
}

std::string TelvarAgentInstaller::getVersionInfoBucket() {
  auto content = base::ReadFile(versionInfoBucketOverrideFile);
  if (!content) {
    LOGF("version info bucket override does not exist in {} due to [{}]. Use prod bucket {}",
         versionInfoBucketOverrideFile, content.error(), kDefaultVersionInfoBucket);
    return std::string(kDefaultVersionInfoBucket);
  }
  // Only the one line feed an editor adds is dropped; anything else is taken as written.
  std::string bucket = std::move(*content);
  if (!bucket.empty() && bucket.back() == '\n') bucket.pop_back();
  LOGF("version info bucket override exists in {}. Use test bucket {}", versionInfoBucketOverrideFile, bucket);
  return bucket;
}

base::Result<void> TelvarAgentInstaller::parseVersionInfo(VersionInfoV2& record, const std::string& objectName,
                                                          const std::string& path) {
  LOGF("start parsing version info {} from cache file {}", objectName, path);
  if (auto loaded = configutil::loadConfig(path, record); !loaded) {
    LOGF("failed to parse version info {} from cache file {}", objectName, path);
    return base::Fail(loaded.error());
  }
  LOGF("finish parsing version info {} from cache file {}", objectName, path);
  return {};
}

}  // namespace telvar
