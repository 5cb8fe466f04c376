/*
 * Checks what a DecodeObserver is told while nested records are decoded. The decodeYaml overloads
 * route known keys to the Decoder, which reports to a Recorder, and the tests compare the recorded
 * lines in order. A second, badly typed document shows that the observer receives the same message
 * the error list holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/configutil/configutil.h"

namespace telvar::configutil {
namespace {

using ::testing::ElementsAre;

struct Inner {
  std::string name;
};
struct Outer {
  std::string version;
  bool on = false;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
};

// Must stand before the Outer overload, whose lambda for items calls it.
void decodeYaml(Decoder& d, const YAML::Node& node, Inner& out) {
  d.Record(node, "x.Inner", [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") d.Text(v, out.name);
  });
}

void decodeYaml(Decoder& d, const YAML::Node& node, Outer& out) {
  d.Record(node, "x.Outer", [&](const std::string& key, const YAML::Node& v) {
    // A key matching no branch makes no decoder call, so the decoder's count stays the same and
    // Record reports the key as ignored.
    if (key == "version")
      d.Text(v, out.version);
    else if (key == "on")
      d.Bool(v, out.on);
    else if (key == "items")
      d.Seq(v, out.items, "[]x.Inner", [](Decoder& d, const YAML::Node& n, Inner& i) { decodeYaml(d, n, i); });
    else if (key == "labels")
      d.TextMap(v, out.labels);
  });
}

class Recorder : public DecodeObserver {
 public:
  std::vector<std::string> seen;
  void IgnoredKey(const YAML::Node& key, std::string_view typeName) override {
    // Marks count lines from zero, hence the + 1.
    seen.push_back(fmt::format("ignored {} of {} at {}", key.Scalar(), typeName, key.Mark().line + 1));
  }
  void TextScalar(const YAML::Node& node) override { seen.push_back("text " + node.Scalar()); }
  void TypeError(const YAML::Node& node, const std::string& message) override { seen.push_back(message); }
};

TEST(DecodeObserver, SeesIgnoredKeysTextScalarsAndTypeErrors) {
  // A known key with a null value is taken, not ignored; keys of maps are text.
  auto doc = ParseFirstDocument(R"(version: 1.10
vresion: 2
on: ~
items:
  - name: a
    nmae: b
labels: {env: prod}
extra: {name: c}
)");
  ASSERT_TRUE(doc);
  // The decoder keeps only a pointer to the recorder, so the recorder is declared first and
  // outlives it.
  Recorder rec;
  Decoder d(&rec);
  Outer out;
  decodeYaml(d, *doc, out);
  // Ignored keys are reported to the observer but are not errors.
  EXPECT_TRUE(d.Finish());
  // The key "on" leaves no entry, because Bool counts as taking it and reports no text. Nothing
  // inside "extra" appears, since an ignored value is never walked.
  EXPECT_THAT(rec.seen,
              ElementsAre("text 1.10", "ignored vresion of x.Outer at 2", "text a", "ignored nmae of x.Inner at 6",
                          "text env", "text prod", "ignored extra of x.Outer at 8"));
  EXPECT_EQ(out.version, "1.10");

  auto bad = ParseFirstDocument("items: oops\n");
  Recorder badRec;
  Decoder badDecoder(&badRec);
  decodeYaml(badDecoder, *bad, out);
  EXPECT_THAT(badRec.seen, ElementsAre("line 1: cannot unmarshal !!str `oops` into []x.Inner"));
  EXPECT_FALSE(badDecoder.Finish());
}

}  // namespace
}  // namespace telvar::configutil
