// The rollout document: its records and their decoding.
#include "plugins/telvar/version_info_config.h"

#include <fmt/format.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/version_info_yaml.h"

namespace telvar {
namespace {

// Serves both an entry's own lists and the lists that restrict a tag target, so a change here
// affects both. A key that matches no branch leaves out unchanged, as in the decoders below.
void decodeTargetQRNInfo(configutil::Decoder& d, const YAML::Node& node, TargetQRNInfo& out) {
  d.Record(node, "telvar.TargetQRNInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "tenancyQRNList")
      d.TextSeq(value, out.tenancyQRNList);
    else if (key == "compartmentQRNList")
      d.TextSeq(value, out.compartmentQRNList);
    else if (key == "instanceQRNList")
      d.TextSeq(value, out.instanceQRNList);
  });
}

// The flag and the lists are decoded independently: isQRNRestricted may be true with no
// targetQRNInfo, and the lists then stay as they were in out.
void decodeFreeformTagInfo(configutil::Decoder& d, const YAML::Node& node, FreeformTagInfo& out) {
  d.Record(node, "telvar.FreeformTagInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "tagKey")
      d.Text(value, out.tagKey);
    else if (key == "tagVal")
      d.Text(value, out.tagVal);
    else if (key == "isQRNRestricted")
      d.Bool(value, out.isQRNRestricted);
    else if (key == "targetQRNInfo")
      decodeTargetQRNInfo(d, value, out.targetQRNInfo);
  });
}

void decodePostStableVersionInfo(configutil::Decoder& d, const YAML::Node& node, PostStableVersionInfo& out) {
  d.Record(node, "telvar.PostStableVersionInfo", [&](const std::string& key, const YAML::Node& value) {
    if (key == "agentVersion")
      d.Text(value, out.agentVersion);
    else if (key == "targetQRNInfo")
      decodeTargetQRNInfo(d, value, out.targetQRNInfo);
    else if (key == "freeformTagInfoList")
      d.Seq(value, out.freeformTagInfoList, "[]telvar.FreeformTagInfo", decodeFreeformTagInfo);
  });
}

// Each key under postStableVersionComposite, such as "8" or "default", leads to a list of rollout
// entries.
void decodeOSSpecific(configutil::Decoder& d, const YAML::Node& node, VersionInfoOSSpecific& out) {
  d.Record(node, "telvar.VersionInfoOSSpecific", [&](const std::string& key, const YAML::Node& value) {
    if (key == "prefix")
      d.Text(value, out.prefix);
    else if (key == "stableVersion")
      d.Text(value, out.stableVersion);
    else if (key == "postStableVersionComposite")
      d.Map(value, out.postStableVersionComposite, "map[string][]telvar.PostStableVersionInfo",
            [](configutil::Decoder& d, const YAML::Node& n, std::vector<PostStableVersionInfo>& list) {
              // The map's element is a whole list, so this lambda adapts Seq, which also needs a
              // type name and an element decoder, to the three arguments Map passes. It captures
              // nothing and works on the decoder it is given.
              d.Seq(n, list, "[]telvar.PostStableVersionInfo", decodePostStableVersionInfo);
            });
  });
}

}  // namespace

// Kept outside the unnamed namespace, unlike the helpers above, so that other source files can
// link to it. The type of out selects between the two overloads.
void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV2& out) {
  d.Record(node, "telvar.VersionInfoV2", [&](const std::string& key, const YAML::Node& value) {
    if (key == "versionInfoComposite")
      d.Map(value, out.versionInfoComposite, "map[string]telvar.VersionInfoOSSpecific", decodeOSSpecific);
  });
}

// The older shape has one version and prefix for the whole document, and repoInfo nests two maps:
// a bucket name sits at repoInfo, first key, second key, "bucket". Each lambda below handles one
// level of that path.
void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV1& out) {
  d.Record(node, "telvar.VersionInfoV1", [&](const std::string& key, const YAML::Node& value) {
    if (key == "agentVersion")
      d.Text(value, out.agentVersion);
    else if (key == "packagePrefix")
      d.Text(value, out.packagePrefix);
    else if (key == "repoInfo")
      d.Map(value, out.repoInfo, "map[string]map[string]telvar.BucketInfo",
            [](configutil::Decoder& d, const YAML::Node& n, std::map<std::string, BucketInfo>& repo) {
              d.Map(n, repo, "map[string]telvar.BucketInfo",
                    [](configutil::Decoder& d, const YAML::Node& b, BucketInfo& info) {
                      // The key and value here belong to the innermost record, not to the repoInfo
                      // field that the outer callback is handling.
                      d.Record(b, "telvar.BucketInfo", [&](const std::string& key, const YAML::Node& value) {
                        if (key == "bucket") d.Text(value, info.bucket);
                      });
                    });
            });
  });
}

// Fills record in place, and the returned result tells whether the load succeeded. The file opened
// is path; objectName appears in the log lines alone.
base::Result<void> parseVersionInfo(base::FileSystem& files, VersionInfoV2& record, const std::string& objectName,
                                    const std::string& path) {
  LOGF("start parsing version info {} from cache file {}", objectName, path);
  if (auto loaded = configutil::loadConfig(files, path, record); !loaded) {
    LOGF("failed to parse version info {} from cache file {}", objectName, path);
    // The log line above names the object and file but not the cause, which reaches the caller
    // through this error.
    return base::Fail(loaded.error());
  }
  LOGF("finish parsing version info {} from cache file {}", objectName, path);
  return {};
}

}  // namespace telvar
