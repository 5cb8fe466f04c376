// The YAML decoders of the rollout document records, for code that decodes a
// document itself (telvar::configutil::loadConfig finds them by argument-dependent
// lookup). Kept apart so that users of the records do not pull YAML in.
#pragma once

#include <yaml-cpp/yaml.h>

#include "agent/common/configutil/configutil.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {

void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV2& out);
void decodeYaml(configutil::Decoder& d, const YAML::Node& node, VersionInfoV1& out);

}  // namespace telvar
