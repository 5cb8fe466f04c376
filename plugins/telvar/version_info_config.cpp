// The rollout document: its decoding, where it is fetched from, and the
// decision that turns it and the instance's identity into bucket, package
// names and target version.
#include "plugins/telvar/version_info_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"

namespace telvar {
namespace {

constexpr std::string_view kBucketSuffix = "bucket";
constexpr std::string_view kDefaultRolloutKey = "default";
constexpr std::string_view kFipsSuffix = "-fips";
// Doubled "a" on purpose: this is the name the package objects are published under.
constexpr std::string_view kFallbackArch = ".noaarch";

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

// "map[env:prod team:blue]": the instance's tags in the messages.
std::string tagsText(const std::map<std::string, std::string>& tags) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) out += ' ';
    out += k;
    out += ':';
    out += v;
    first = false;
  }
  out += ']';
  return out;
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

bool isFipsRealm(std::string_view realmKey) {
  return std::find(fipsRealmKeys.begin(), fipsRealmKeys.end(), realmKey) != fipsRealmKeys.end();
}

PackageNames packageNames(const std::string& prefix, const std::string& osVersion, const std::string& realmKey,
                          const std::string& version, const std::string& packageExtension) {
  std::string stem = prefix + osVersion;
  if (isFipsRealm(realmKey)) stem += kFipsSuffix;
  stem += '-';
  stem += version;
  return {stem + packageExtension, stem + std::string(kFallbackArch) + packageExtension};
}

bool contains(const std::vector<std::string>& list, const std::string& qrn) {
  LOGF("start matching target QRN {} with destination QRNs", qrn);
  for (const auto& dest : list) {
    LOGF("destination QRN is {}", dest);
    if (dest == qrn) {
      LOGF("finish matching target QRN {} with destination QRN matched", qrn);
      return true;
    }
  }
  LOGF("finish matching target QRN {} without destination QRN matched", qrn);
  return false;
}

bool complyTargetQRNInfo(const TargetQRNInfo& info, const std::string& tenancy, const std::string& compartment,
                         const std::string& instance) {
  LOGF("start matching tenancy QRN {}, compartment QRN {}, instance QRN {} with target QRNs", tenancy, compartment,
       instance);
  bool found = contains(info.TenancyQRNList, tenancy) || contains(info.CompartmentQRNList, compartment) ||
               contains(info.InstanceQRNList, instance);
  if (found) {
    LOGF("finish matching with match found");
  } else {
    LOGF("finish matching without match found");
  }
  return found;
}

bool complyFreeformTagInfo(const std::vector<FreeformTagInfo>& tagInfos, const std::map<std::string, std::string>& tags,
                           const std::string& tenancy, const std::string& compartment, const std::string& instance) {
  LOGF("start matching freeform tags {}", tagsText(tags));
  for (const auto& info : tagInfos) {
    LOGF("expected freeform tag has key {}, value {}, isQRNRestricted {}", info.TagKey, info.TagVal,
         info.IsQRNRestricted);
    auto it = tags.find(info.TagKey);
    const std::string instanceVal = it == tags.end() ? std::string() : it->second;
    if (it == tags.end() || it->second != info.TagVal) {
      LOGF("for tag key {}, the instance tag val {} not equal to the expected tag val {}", info.TagKey, instanceVal,
           info.TagVal);
      continue;
    }
    LOGF("for tag key {}, the instance tag val {} equals to the expected tag val {}", info.TagKey, instanceVal,
         info.TagVal);
    if (!info.IsQRNRestricted || complyTargetQRNInfo(info.TargetQRNInfo, tenancy, compartment, instance)) {
      LOGF("freeform tag is complied");
      return true;
    }
  }
  LOGF("no freeform tag is complied");
  return false;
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
  const std::string& compartment = metadata->CompartmentID;
  const std::string& instance = metadata->ID;
  LOGF("the instance has tenancy QRN {}, compartment QRN {}, instance QRN {}, freeformTags {}", *tenancy,
       compartment, instance, tagsText(metadata->FreeformTags));

  auto version = getRemoteTelvarAgentVersionV2(*tenancy, compartment, instance, metadata->FreeformTags);
  if (!version) {
    LOGF("failed to decide remote Telvar agent version, err: [{}]", version.error());
    return base::Fail(version.error());
  }

  // The decision has established that the OS has an entry.
  const std::string& prefix = versionInfoV2.VersionInfoComposite.at(osName).Prefix;
  const std::string realmKey = metadata->RegionInfo ? metadata->RegionInfo->RealmKey : std::string();
  RemoteAgentInfo info;
  info.bucket = prefix + std::string(kBucketSuffix);
  PackageNames names = packageNames(prefix, osVersion, realmKey, *version, packageExtension);
  info.packageName = std::move(names.packageName);
  info.fallbackPackageName = std::move(names.fallbackPackageName);
  info.version = *version;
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

base::Result<std::string> TelvarAgentInstaller::getRemoteTelvarAgentVersionV2(
    const std::string& tenancy, const std::string& compartment, const std::string& instance,
    const std::map<std::string, std::string>& tags) {
  LOGF("start deciding remote Telvar agent version");
  auto os = versionInfoV2.VersionInfoComposite.find(osName);
  if (os == versionInfoV2.VersionInfoComposite.end()) {
    std::string text = fmt::format("the os {} is not defined in the {}", osName, kVersionInfoV2ObjectName);
    LOGF("{}", text);
    return base::Fail(text);
  }
  const VersionInfoOSSpecific& entry = os->second;
  // A list under the general version number wins even when it is empty.
  const std::vector<PostStableVersionInfo>* rollout = nullptr;
  if (auto it = entry.PostStableVersionComposite.find(osVersion); it != entry.PostStableVersionComposite.end()) {
    rollout = &it->second;
  } else if (auto def = entry.PostStableVersionComposite.find(std::string(kDefaultRolloutKey));
             def != entry.PostStableVersionComposite.end()) {
    rollout = &def->second;
  }
  if (rollout) {
    for (const auto& candidate : *rollout) {
      if (complyTargetQRNInfo(candidate.TargetQRNInfo, tenancy, compartment, instance) ||
          complyFreeformTagInfo(candidate.FreeformTagInfoList, tags, tenancy, compartment, instance)) {
        LOGF("finish deciding remote Telvar agent version to be {}", candidate.AgentVersion);
        return candidate.AgentVersion;
      }
    }
  }
  LOGF("finish deciding remote Telvar agent version to be {}", entry.StableVersion);
  return entry.StableVersion;
}

}  // namespace telvar
