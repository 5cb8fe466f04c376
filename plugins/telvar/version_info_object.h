// Where object storage keeps the rollout document: the plugin reads it from
// there and the local cloud serves it from there.
#pragma once

#include <string_view>

namespace telvar {

// Object name of the rollout document and the bucket it is read from unless
// the override file names another.
inline constexpr std::string_view kVersionInfoV2ObjectName = "versionInfoV2.yml";
inline constexpr std::string_view kDefaultVersionInfoBucket = "telvar-agent-config";

}  // namespace telvar
