// The rollout document ("versionInfoV2.yml") and its earlier form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/file_system.h"
#include "plugins/telvar/version_info_object.h"

namespace telvar {

struct TargetQRNInfo {
  std::vector<std::string> tenancyQRNList;
  std::vector<std::string> compartmentQRNList;
  std::vector<std::string> instanceQRNList;
};

struct FreeformTagInfo {
  std::string tagKey;
  std::string tagVal;
  bool isQRNRestricted = false;
  TargetQRNInfo targetQRNInfo;
};

struct PostStableVersionInfo {
  std::string agentVersion;
  TargetQRNInfo targetQRNInfo;
  std::vector<FreeformTagInfo> freeformTagInfoList;
};

struct VersionInfoOSSpecific {
  std::string prefix;
  std::string stableVersion;
  // general OS version number or "default" -> rollout list
  std::map<std::string, std::vector<PostStableVersionInfo>> postStableVersionComposite;
};

struct VersionInfoV2 {
  // OS name -> its entry
  std::map<std::string, VersionInfoOSSpecific> versionInfoComposite;
};

// The first form of the document: a type only; nothing reads or fills it.
struct BucketInfo {
  std::string bucket;
};
struct VersionInfoV1 {
  std::string agentVersion;
  std::string packagePrefix;
  std::map<std::string, std::map<std::string, BucketInfo>> repoInfo;
};

// Decodes the first YAML document in the file at path into record (keys the
// records do not name are ignored); objectName names it in the log.
base::Result<void> parseVersionInfo(base::FileSystem& files, VersionInfoV2& record, const std::string& objectName,
                                    const std::string& path);

}  // namespace telvar
