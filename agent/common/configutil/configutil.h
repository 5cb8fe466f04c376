// Lenient YAML decoding into existing records, shared by the plugin
// configuration and the version-info documents.
//
// A record type T provides, found by argument-dependent lookup:
//   void decodeYaml(telvar::configutil::Decoder& d, const YAML::Node& node, T& out);
// which walks the mapping with d.Record(...) and decodes the keys it knows.
// Rules: scalars are kept as written ("1.10" stays 1.10), null gives an empty
// value, unknown keys are ignored, keys missing from the document leave the
// field as it was, a map merges (each key present replaces its entry whole),
// a sequence is replaced, and a value of the wrong YAML type is an error that
// does not stop the other keys from decoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "agent/common/base/error.h"
#include "agent/common/base/file_system.h"

namespace telvar::configutil {

// Sees what decoding does with the nodes of a document, so a checking tool
// learns from the decoder itself which keys it ignores and which scalars it
// keeps as written. The plugin decodes without one.
class DecodeObserver {
 public:
  virtual ~DecodeObserver() = default;
  // A key of a record that no field of typeName takes.
  virtual void IgnoredKey(const YAML::Node& key, std::string_view typeName) = 0;
  // A scalar (a value or a mapping key) taken as text exactly as written.
  virtual void TextScalar(const YAML::Node& node) = 0;
  // A value of the wrong YAML type; message is the text the error list holds.
  virtual void TypeError(const YAML::Node& node, const std::string& message) = 0;
};

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(DecodeObserver* observer) : observer_(observer) {}

  // Calls field(key, value) for every key of a mapping node. A null node
  // leaves the record as it is; any other kind is a type error.
  template <class F>
  void Record(const YAML::Node& node, std::string_view typeName, F field) {
    taken_++;
    if (!node.IsDefined() || node.IsNull()) return;
    if (!node.IsMap()) return typeError(node, typeName);
    for (const auto& kv : node) {
      // A field that takes the key decodes its value through one of the
      // calls below, each of which counts; an unchanged count means the key
      // was ignored.
      const unsigned long before = taken_;
      field(kv.first.Scalar(), kv.second);
      if (observer_ && taken_ == before) observer_->IgnoredKey(kv.first, typeName);
    }
  }

  void Text(const YAML::Node& node, std::string& out);
  void Bool(const YAML::Node& node, bool& out);

  // A mapping from text to V; each present key gets a fresh V decoded by
  // value(decoder, node, V&). Null clears the map.
  template <class V, class F>
  void Map(const YAML::Node& node, std::map<std::string, V>& out, std::string_view typeName, F value) {
    taken_++;
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsMap()) return typeError(node, typeName);
    for (const auto& kv : node) {
      if (observer_ && kv.first.IsScalar()) observer_->TextScalar(kv.first);
      V v{};
      value(*this, kv.second, v);
      out[kv.first.IsNull() ? std::string() : kv.first.Scalar()] = std::move(v);
    }
  }

  void TextMap(const YAML::Node& node, std::map<std::string, std::string>& out) {
    Map(node, out, "map[string]string", [](Decoder& d, const YAML::Node& n, std::string& v) { d.Text(n, v); });
  }

  // A sequence of V, replacing what out held. Null clears it.
  template <class V, class F>
  void Seq(const YAML::Node& node, std::vector<V>& out, std::string_view typeName, F elem) {
    taken_++;
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsSequence()) return typeError(node, typeName);
    std::vector<V> fresh;
    for (const auto& item : node) {
      V v{};
      elem(*this, item, v);
      fresh.push_back(std::move(v));
    }
    out = std::move(fresh);
  }

  void TextSeq(const YAML::Node& node, std::vector<std::string>& out) {
    Seq(node, out, "[]string", [](Decoder& d, const YAML::Node& n, std::string& v) { d.Text(n, v); });
  }

  void typeError(const YAML::Node& node, std::string_view typeName);
  // The collected errors as one error, like "yaml: unmarshal errors:\n  line 2: ...".
  base::Result<void> Finish() const;

 private:
  std::vector<std::string> errors_;
  DecodeObserver* observer_ = nullptr;
  unsigned long taken_ = 0;  // decoding calls so far
};

// The error text of a stream that holds no YAML document at all (empty, or
// only blanks and comments).
inline constexpr std::string_view kNoDocument = "EOF";

// Parses the first YAML document of text (later documents are not read). An
// empty stream (no document) is the error kNoDocument.
base::Result<YAML::Node> ParseFirstDocument(const std::string& text);

// Opens path and decodes its first YAML document into target.
template <class T>
base::Result<void> loadConfig(base::FileSystem& files, const std::string& path, T& target);

// Parses the first YAML document of the file at path, read as a stream so a
// large file is never held whole as text beside its parsed form. Errors as
// ParseFirstDocument, plus "open <path>: ..." and "read <path>: ...".
base::Result<YAML::Node> LoadFirstDocument(base::FileSystem& files, const std::string& path);

template <class T>
base::Result<void> loadConfig(base::FileSystem& files, const std::string& path, T& target) {
  auto doc = LoadFirstDocument(files, path);
  if (!doc) return base::Fail(doc.error());
  Decoder d;
  decodeYaml(d, *doc, target);
  return d.Finish();
}

}  // namespace telvar::configutil
