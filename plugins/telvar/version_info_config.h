// The rollout document ("versionInfoV2.yml") and its earlier form.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "agent/common/configutil/configutil.h"

namespace telvar {

struct TargetQRNInfo {
  std::vector<std::string> TenancyQRNList;      // "tenancyQRNList"
  std::vector<std::string> CompartmentQRNList;  // "compartmentQRNList"
  std::vector<std::string> InstanceQRNList;     // "instanceQRNList"
};

struct FreeformTagInfo {
  std::string TagKey;            // "tagKey"
  std::string TagVal;            // "tagVal"
  bool IsQRNRestricted = false;  // "isQRNRestricted"
  ::telvar::TargetQRNInfo TargetQRNInfo;  // "targetQRNInfo"
};

struct PostStableVersionInfo {
  std::string AgentVersion;                         // "agentVersion"
  ::telvar::TargetQRNInfo TargetQRNInfo;            // "targetQRNInfo"
  std::vector<FreeformTagInfo> FreeformTagInfoList;  // "freeformTagInfoList"
};

struct VersionInfoOSSpecific {
  std::string Prefix;         // "prefix"
  std::string StableVersion;  // "stableVersion"
  // "postStableVersionComposite": general OS version number or "default" -> rollout list
  std::map<std::string, std::vector<PostStableVersionInfo>> PostStableVersionComposite;
};

struct VersionInfoV2 {
  // "versionInfoComposite": OS name -> its entry
  std::map<std::string, VersionInfoOSSpecific> VersionInfoComposite;
};

// The first form of the document: a type only; nothing reads or fills it.
struct BucketInfo {
  std::string Bucket;  // "bucket"
};
struct VersionInfoV1 {
  std::string AgentVersion;                                        // "agentVersion"
  std::string PackagePrefix;                                       // "packagePrefix"
  std::map<std::string, std::map<std::string, BucketInfo>> RepoInfo;  // "repoInfo"
};

void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV2& out);
void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV1& out);

// Object name of the rollout document and the bucket it is read from unless
// the override file names another.
inline constexpr std::string_view kVersionInfoV2ObjectName = "versionInfoV2.yml";
inline constexpr std::string_view kDefaultVersionInfoBucket = "telvar-agent-config";

// Realm keys whose packages carry the "-fips" suffix (compared exactly).
inline constexpr std::array<std::string_view, 8> fipsRealmKeys = {"qx2", "qx3", "qx4",  "qx5",
                                                                  "qx6", "qx7", "qx11", "qx23"};
bool isFipsRealm(std::string_view realmKey);

// Package object names: prefix + general OS version + "-fips" in FIPS realms +
// "-" + version + extension; the fallback has ".noaarch" before the extension.
struct PackageNames {
  std::string packageName;
  std::string fallbackPackageName;
};
PackageNames packageNames(const std::string& prefix, const std::string& osVersion, const std::string& realmKey,
                          const std::string& version, const std::string& packageExtension);

// The targeting tests. Identifiers and tag values compare byte for byte.
bool contains(const std::vector<std::string>& list, const std::string& qrn);
bool complyTargetQRNInfo(const TargetQRNInfo& info, const std::string& tenancy, const std::string& compartment,
                         const std::string& instance);
bool complyFreeformTagInfo(const std::vector<FreeformTagInfo>& tagInfos, const std::map<std::string, std::string>& tags,
                           const std::string& tenancy, const std::string& compartment, const std::string& instance);

}  // namespace telvar
