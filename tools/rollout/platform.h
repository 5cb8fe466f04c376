// The platform an instance's plugin would decide for: the OS name as
// reported, the general version number and the package extension, formed by
// the installer's own rules.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "agent/common/base/error.h"
#include "plugins/telvar/targeting.h"

namespace telvar::rollout {

// The platform for an OS name and version text ("8.6", "22.04"); the error
// the installer fails with for an unsupported OS or a version that is not a
// number.
base::Result<TargetPlatform> platformFor(const std::string& osName, const std::string& osVersionText);

// platformFor, remembered per (name, version text): a fleet has few of them.
class PlatformCache {
 public:
  const base::Result<TargetPlatform>& get(const std::string& osName, const std::string& osVersionText);

 private:
  std::map<std::pair<std::string, std::string>, base::Result<TargetPlatform>> cache_;
};

}  // namespace telvar::rollout
