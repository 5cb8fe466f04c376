/*
 * Builds the target platform from an OS name and version text with the installer's helpers, and
 * remembers each outcome per pair.
 */
#include "tools/rollout/platform.h"

#include "plugins/telvar/installer.h"
#include "plugins/telvar/package_family.h"

namespace telvar::rollout {

base::Result<TargetPlatform> platformFor(const std::string& osName, const std::string& osVersionText) {
  auto number = getVersionNumber(osName, osVersionText);
  if (!number) return base::Fail(number.error());
  // getVersionNumber has established that the name is supported.
  return TargetPlatform{osName, *number, packageExtension(*familyOf(osName))};
}

const base::Result<TargetPlatform>& PlatformCache::get(const std::string& osName, const std::string& osVersionText) {
  auto key = std::pair(osName, osVersionText);
  auto it = cache_.find(key);
  // Failures are stored like successes, so an unsupported OS is worked out once. References
  // returned earlier stay valid, as std::map does not move its elements on insertion.
  if (it == cache_.end()) it = cache_.emplace(key, platformFor(osName, osVersionText)).first;
  return it->second;
}

}  // namespace telvar::rollout
