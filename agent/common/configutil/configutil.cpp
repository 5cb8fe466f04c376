#include "agent/common/configutil/configutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <memory>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "agent/common/base/io.h"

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
  errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, tagOf(node), value,
                                typeName));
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

// A read-only stream buffer over a file descriptor that keeps the errno of a
// failed read (a stream would only report end of input).
class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(int fd) : fd_(fd) {}
  int readErrno() const { return readErrno_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof(buf_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) readErrno_ = errno;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int readErrno_ = 0;
  char buf_[64 * 1024];
};

}  // namespace

base::Result<YAML::Node> ParseFirstDocument(const std::string& text) {
  std::istringstream in(text);
  return parseFirst(in);
}

base::Result<YAML::Node> LoadFirstDocument(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  auto buf = std::make_unique<FileStreamBuf>(fd);
  std::istream in(buf.get());
  auto doc = parseFirst(in);
  ::close(fd);
  if (buf->readErrno() != 0) return base::Fail(base::ErrnoError("read " + path, buf->readErrno()));
  return doc;
}

base::Result<std::string> readConfigFile(const std::string& path) { return base::ReadFile(path); }

}  // namespace telvar::configutil
