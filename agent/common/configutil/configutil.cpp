#include "agent/common/configutil/configutil.h"

#include <fmt/format.h>

#include "agent/common/base/io.h"

namespace configutil {
namespace {

// The YAML tag a plain or quoted scalar resolves to, for messages.
std::string tagOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  if (node.Tag() == "!") return "!!str";
  const std::string& s = node.Scalar();
  if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") return "!!bool";
  try {
    size_t pos = 0;
    (void)std::stoll(s, &pos);
    if (pos == s.size()) return "!!int";
  } catch (...) {
  }
  try {
    size_t pos = 0;
    (void)std::stod(s, &pos);
    if (pos == s.size()) return "!!float";
  } catch (...) {
  }
  return "!!str";
}

}  // namespace

void Decoder::typeError(const YAML::Node& node, std::string_view typeName) {
  std::string value;
  if (node.IsScalar()) value = fmt::format(" `{}`", node.Scalar());
  errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, tagOf(node), value,
                                typeName));
}

void Decoder::Text(const YAML::Node& node, std::string& out) {
  if (!node.IsDefined()) return;
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsScalar()) return typeError(node, "string");
  out = node.Scalar();
}

void Decoder::Bool(const YAML::Node& node, bool& out) {
  if (!node.IsDefined()) return;
  if (node.IsNull()) {
    out = false;
    return;
  }
  if (node.IsScalar() && node.Tag() != "!") {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return;
    }
  }
  typeError(node, "bool");
}

base::Result<void> Decoder::Finish() const {
  if (errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors_) text += "\n  " + e;
  return base::Fail(text);
}

base::Result<YAML::Node> ParseFirstDocument(const std::string& text) {
  try {
    // Only the first document is parsed: later ones are never read, so they
    // cost nothing and cannot make the file fail.
    YAML::Node doc = YAML::Load(text);
    // Without any document the loader hands back a node that was never
    // placed in the text; an explicit empty document ("---") has a position.
    if (doc.Mark().is_null()) return base::Fail("EOF");
    return doc;
  } catch (const YAML::Exception& e) {
    return base::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

base::Result<std::string> readConfigFile(const std::string& path) { return base::ReadFile(path); }

}  // namespace configutil
