#include "agent/common/configutil/configutil.h"

#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

namespace telvar::configutil {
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
  errors_.push_back(
      fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, tagOf(node), value, typeName));
  if (observer_) observer_->TypeError(node, errors_.back());
}

void Decoder::Text(const YAML::Node& node, std::string& out) {
  taken_++;
  if (!node.IsDefined()) return;
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsScalar()) return typeError(node, "string");
  if (observer_) observer_->TextScalar(node);
  out = node.Scalar();
}

void Decoder::Bool(const YAML::Node& node, bool& out) {
  taken_++;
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

namespace {

base::Result<YAML::Node> parseFirst(std::istream& in) {
  try {
    // Only the first document is parsed: later ones are never read, so they
    // cost nothing and cannot make the file fail.
    YAML::Node doc = YAML::Load(in);
    // Without any document the loader hands back a node that was never
    // placed in the text; an explicit empty document ("---") has a position.
    if (doc.Mark().is_null()) return base::Fail(std::string(kNoDocument));
    return doc;
  } catch (const YAML::Exception& e) {
    return base::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

// A read-only stream buffer over a stream that keeps the error of a failed
// read (an istream would only report end of input).
class ReaderStreamBuf : public std::streambuf {
 public:
  explicit ReaderStreamBuf(base::Reader& source) : source_(source) {}
  const std::optional<base::Error>& readError() const { return readError_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = source_.Read(buf_, sizeof(buf_));
    if (!n || *n == 0) {
      if (!n) readError_ = n.error();
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Reader& source_;
  std::optional<base::Error> readError_;
  char buf_[64 * 1024];
};

}  // namespace

base::Result<YAML::Node> ParseFirstDocument(const std::string& text) {
  std::istringstream in(text);
  return parseFirst(in);
}

base::Result<YAML::Node> LoadFirstDocument(base::FileSystem& files, const std::string& path) {
  auto source = files.OpenForRead(path);
  if (!source) return base::Fail(source.error());
  auto buf = std::make_unique<ReaderStreamBuf>(**source);
  std::istream in(buf.get());
  auto doc = parseFirst(in);
  if (buf->readError()) return base::Fail(*buf->readError());
  return doc;
}

}  // namespace telvar::configutil
