// The rollout document as object storage serves it: read from a file and
// decoded as the plugin does, then the targeting decision for every OS the document names,
// for instances that each of its rollout entries lists or tags, and for one
// it does not know.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/common/configutil/configutil.h"
#include "plugins/telvar/targeting.h"
#include "plugins/telvar/targeting_log.h"
#include "plugins/telvar/version_info_yaml.h"
#include "tests/support/memory_file_system.h"

namespace {

using telvar::InstanceIdentity;
using telvar::PostStableVersionInfo;

std::string firstOf(const std::vector<std::string>& list) { return list.empty() ? std::string() : list.front(); }

// An instance that the entry's identifier lists, or failing those its tags,
// should select.
InstanceIdentity selectedBy(const PostStableVersionInfo& entry, const std::string& realmKey) {
  InstanceIdentity who;
  who.tenancy = firstOf(entry.targetQRNInfo.tenancyQRNList);
  who.compartment = firstOf(entry.targetQRNInfo.compartmentQRNList);
  who.instance = firstOf(entry.targetQRNInfo.instanceQRNList);
  for (const auto& tag : entry.freeformTagInfoList) {
    who.tags[tag.tagKey] = tag.tagVal;
    if (who.tenancy.empty()) who.tenancy = firstOf(tag.targetQRNInfo.tenancyQRNList);
  }
  who.realmKey = realmKey;
  return who;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::testsupport::MemoryFileSystem files;
  const std::string path =
      files.Put("/tmp/versionInfoV2.yml", std::string_view(reinterpret_cast<const char*>(data), size));
  telvar::VersionInfoV2 info;
  if (!telvar::configutil::loadConfig(files, path, info)) return 0;

  const InstanceIdentity stranger{"qrn.tenancy.x", "qrn.compartment.x", "qrn.instance.x", {}, "qx1"};
  for (const auto& [osName, specific] : info.versionInfoComposite) {
    for (const char* extension : {".rpm", ".deb"}) {
      telvar::TargetPlatform platform{osName, "8", extension};
      (void)telvar::decideTarget(info, platform, stranger);
      for (const auto& [osVersion, entries] : specific.postStableVersionComposite) {
        platform.osVersion = osVersion;
        (void)telvar::decideTarget(info, platform, stranger);
        for (const auto& entry : entries) {
          // As the plugin decides: every step logged.
          telvar::TargetingLog log;
          (void)telvar::decideTarget(info, platform, selectedBy(entry, "qx1"), &log);
          (void)telvar::decideTarget(info, platform, selectedBy(entry, "qx2"));
        }
      }
    }
  }
  (void)telvar::decideTarget(info, {"Unlisted OS", "1", ".rpm"}, stranger);
  return 0;
}
