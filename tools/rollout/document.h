// A rollout document read the way the plugin reads it (first YAML document,
// the plugin's own lenient decoder), keeping the YAML tree so findings and
// explanations can point at lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "agent/common/base/error.h"
#include "agent/common/configutil/configutil.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar::rollout {

struct Document {
  std::string path;
  YAML::Node root;
  VersionInfoV2 info;
};

// Parses and decodes path. An observer sees every decoding step and type
// errors do not fail the load (the checker reports them itself); without one
// a document the plugin would refuse is an error, as in a pass. Errors are
// one line that starts with the path.
base::Result<Document> loadDocument(const std::string& path, configutil::DecodeObserver* observer = nullptr);

// The value (or the key node) of key in a mapping; the last one when the key
// is written twice, as decoding keeps the last.
std::optional<YAML::Node> lastValue(const YAML::Node& map, std::string_view key);
std::optional<YAML::Node> lastKey(const YAML::Node& map, std::string_view key);
// Element i of a sequence node, if there is one.
std::optional<YAML::Node> item(const std::optional<YAML::Node>& seq, size_t i);

// 1-based line of a node; 0 when it has no position.
int lineOf(const YAML::Node& node);
int lineOf(const std::optional<YAML::Node>& node);
int columnOf(const std::optional<YAML::Node>& node);

// The nodes of one rollout list: lists(os, key) and its entries.
std::optional<YAML::Node> osNode(const Document& doc, const std::string& os);
std::optional<YAML::Node> rolloutListNode(const Document& doc, const std::string& os, const std::string& key);

}  // namespace telvar::rollout
