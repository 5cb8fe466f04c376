// The report of `check` for machines: JSON, and SARIF 2.1.0 for the review
// tools that show findings on the changed lines of a document.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/base/error.h"
#include "tools/rollout/lint.h"

namespace telvar::rollout {

// {"document": path, "findings": [{"rule", "line", "column", "message"}]};
// line and column are left out where a finding has none.
nlohmann::ordered_json checkJson(const std::string& path, const std::vector<Finding>& findings);

// One run of the tool: every rule with its help text, a result per finding
// with its location, and, for a document that cannot be read or parsed, a
// run marked unsuccessful whose notification says why.
nlohmann::ordered_json checkSarif(const std::string& path, const base::Result<std::vector<Finding>>& findings);

// path as a URI reference: relative paths stay relative (to where the tool
// ran, as review tools expect them), absolute ones become file: URIs; every
// byte but unreserved characters and '/' is percent-encoded.
std::string pathUri(const std::string& path);

}  // namespace telvar::rollout
