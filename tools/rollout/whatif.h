// `whatif`: the plugin's decision for one instance, and on request why each
// entry before the selecting one did not select it.
#pragma once

#include <ostream>
#include <string>

#include "agent/common/base/error.h"
#include "plugins/telvar/targeting.h"
#include "tools/rollout/document.h"

namespace telvar::rollout {

struct WhatIf {
  std::string osName;
  std::string osVersionText;  // as the release file has it ("8.6")
  InstanceIdentity who;
  bool explain = false;
};

// Prints the decision, as text or as one JSON object; the error is the one
// the plugin's pass would fail with.
base::Result<void> printWhatIf(std::ostream& out, const Document& doc, const WhatIf& query, bool json = false);

}  // namespace telvar::rollout
