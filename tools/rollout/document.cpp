/*
 * Loads a rollout document into both a YAML tree and the decoded structure, and finds nodes in
 * that tree. loadDocument does the reading and decoding; the lookups then walk doc.root from
 * mapping to mapping. A missing step gives nullopt, which item, lineOf and columnOf accept, so
 * calls can be chained without a check between them.
 */
#include "tools/rollout/document.h"

#include "agent/common/base/text.h"
#include "plugins/telvar/version_info_yaml.h"

namespace telvar::rollout {
namespace {

// Multi-line decoder errors ("yaml: unmarshal errors:\n  line 2: ...") as one line.
std::string oneLine(const std::string& text) {
  std::string out;
  for (const auto& part : base::Split(text, "\n")) {
    std::string trimmed = base::TrimSpace(part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += out.ends_with(':') ? " " : "; ";
    out += trimmed;
  }
  return out;
}

}  // namespace

base::Result<Document> loadDocument(const std::string& path, configutil::DecodeObserver* observer) {
  auto root = configutil::LoadFirstDocument(base::SystemFileSystem(), path);
  // Matches the whole message, so this must come before the general case below, which adds the
  // path and would give only the short text.
  if (!root && root.error().message() == configutil::kNoDocument) {
    // The plugin's own text, and what it means for a pass.
    return base::Failf(
        "{}: {}: the file holds no YAML document (it is empty, or only blanks and comments): the "
        "plugin refuses it; each pass that reads it fails with \"{}\", installs nothing and keeps an "
        "installed agent running as it is",
        path, configutil::kNoDocument, configutil::kNoDocument);
  }
  if (!root) return base::Fail(path + ": " + oneLine(root.error().message()));
  Document doc{path, *root, {}};
  configutil::Decoder decoder(observer);
  decodeYaml(decoder, doc.root, doc.info);
  // With an observer the decoding errors are dropped here and the document is returned with
  // whatever was decoded, so the caller has to collect them through the observer.
  if (auto decoded = decoder.Finish(); !decoded && !observer)
    return base::Fail(path + ": " + oneLine(decoded.error().message()));
  return doc;
}

std::optional<YAML::Node> lastValue(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> found;
  // IsDefined comes first because yaml-cpp throws when an invalid node is asked for its type.
  if (!map.IsDefined() || !map.IsMap()) return found;
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) found = kv.second;
  return found;
}

std::optional<YAML::Node> lastKey(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> found;
  if (!map.IsDefined() || !map.IsMap()) return found;
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) found = kv.first;
  return found;
}

std::optional<YAML::Node> item(const std::optional<YAML::Node>& seq, size_t i) {
  // The bounds test turns an index past the end into nullopt, so callers never get an undefined
  // node.
  if (!seq || !seq->IsSequence() || i >= seq->size()) return std::nullopt;
  return (*seq)[i];
}

// yaml-cpp counts lines and columns from 0; adding 1 frees 0 to mean "no position".
int lineOf(const YAML::Node& node) { return node.Mark().is_null() ? 0 : node.Mark().line + 1; }
int lineOf(const std::optional<YAML::Node>& node) { return node ? lineOf(*node) : 0; }
int columnOf(const std::optional<YAML::Node>& node) {
  return node && !node->Mark().is_null() ? node->Mark().column + 1 : 0;
}

std::optional<YAML::Node> osNode(const Document& doc, const std::string& os) {
  auto composite = lastValue(doc.root, "versionInfoComposite");
  return composite ? lastValue(*composite, os) : std::nullopt;
}

// Follows versionInfoComposite, the OS name, postStableVersionComposite and then key, stopping
// with nullopt at the first level that is absent or not a mapping.
std::optional<YAML::Node> rolloutListNode(const Document& doc, const std::string& os, const std::string& key) {
  auto entry = osNode(doc, os);
  if (!entry) return std::nullopt;
  auto lists = lastValue(*entry, "postStableVersionComposite");
  return lists ? lastValue(*lists, key) : std::nullopt;
}

}  // namespace telvar::rollout
