// The rules of `check`, shared between its files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tools/rollout/document.h"
#include "tools/rollout/lint.h"

namespace telvar::rollout {

void addFinding(std::vector<Finding>& out, const std::optional<YAML::Node>& at, std::string rule, std::string message);

// Entries of one rollout list that can never be selected, and identifiers or
// tag targets that an earlier entry (or the same list of the same entry)
// already names.
void lintSelection(const Document& doc, const std::string& os, const std::string& key,
                   const std::vector<PostStableVersionInfo>& list, std::vector<Finding>& out);

}  // namespace telvar::rollout
