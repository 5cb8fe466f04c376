// `check`: what is wrong with a rollout document before it is published.
// Every rule reads the document through the plugin's own decoder, so what it
// reports is what the plugin would do with the text.
#pragma once

#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::rollout {

struct Finding {
  int line = 0;    // 1-based; 0 when the finding has no position
  int column = 0;  // 1-based, in characters (Unicode code points); 0 when unknown
  std::string rule;
  std::string message;
};

// A rule of `check`: its name, as findings and the README's table name it,
// what it catches, and why that matters and what to write instead.
struct LintRule {
  const char* id;
  const char* summary;
  const char* help;
};

// Every rule, in the README's order.
const std::vector<LintRule>& lintRules();

// The findings for the document at path, in document order; an error when
// it cannot be read or does not parse as YAML.
base::Result<std::vector<Finding>> checkDocument(const std::string& path);

// "path:line:column: rule: message" (position parts left out when unknown).
std::string findingText(const std::string& path, const Finding& finding);

}  // namespace telvar::rollout
