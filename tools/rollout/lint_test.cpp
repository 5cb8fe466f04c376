/*
 * Writes small rollout documents to a temporary directory, runs checkDocument on them and compares
 * the rule names and positions that come back. kClean must give no finding, and the table test
 * then changes one piece of it per case, so whatever is reported stems from that change. Another
 * document pins down when earlier entries cover a later one, and the remaining tests fix the
 * printed form, the column count and the errors for text that cannot be loaded. The first two
 * tests share kClean, so adding or removing a line there shifts the positions the cases expect.
 */
#include "tools/rollout/lint.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::rollout {
namespace {

// A clean document that holds the near misses of every rule: a restricted
// tag target before an unrestricted one of the same tag (the later still
// selects instances outside the restriction), an identifier that is a
// tenancy in one entry and a compartment in another, quoted numbers.
constexpr const char* kClean = R"(versionInfoComposite:
  Vexlin Linux Server:
    prefix: vx-agent-
    stableVersion: "1.10"
    postStableVersionComposite:
      8:
        - agentVersion: 1.1.0
          targetQRNInfo:
            tenancyQRNList: [t-1]
          freeformTagInfoList:
            - tagKey: ring
              tagVal: canary
              isQRNRestricted: true
              targetQRNInfo:
                compartmentQRNList: [c-1]
        - agentVersion: 1.2.0
          targetQRNInfo:
            compartmentQRNList: [t-1]
            instanceQRNList: [i-1]
          freeformTagInfoList:
            - tagKey: ring
              tagVal: canary
      default:
        - agentVersion: 2.0.0-rc.1
          targetQRNInfo:
            tenancyQRNList: [t-1]
  Ubuntu:
    prefix: ub.agent_
    stableVersion: 1.0.0
)";

// One edit of kClean and the findings it must cause. Only rule and line are compared, so a column
// or a message can change without failing a case.
struct Case {
  const char* name;
  const char* find;               // a text of kClean (its first occurrence) ...
  const char* replace;            // ... replaced by this
  // Line numbers count in the text after the replacement, and the order is that of the findings.
  std::vector<std::string> want;  // "rule@line"
};

// Reduces the findings for text to "rule@line" strings in the order reported, so that a whole
// result compares as one vector. A document that cannot be checked records a test failure and
// gives an empty vector, which lets the caller carry on.
std::vector<std::string> check(const testsupport::TempDir& dir, const std::string& text) {
  auto findings = checkDocument(dir.Write("doc.yml", text));
  EXPECT_TRUE(findings) << findings.error().message();
  std::vector<std::string> got;
  // EXPECT_TRUE above does not stop the function, so the result has to be tested again before it
  // is dereferenced.
  if (findings)
    for (const auto& f : *findings) got.push_back(f.rule + "@" + std::to_string(f.line));
  return got;
}

// The published rules as a set, because the table test compares which rules exist and not their
// order.
std::set<std::string> ruleIds() {
  std::set<std::string> ids;
  for (const LintRule& r : lintRules()) ids.insert(r.id);
  return ids;
}

// Guards against false alarms: the near misses in kClean must stay silent. It also underpins the
// table test, whose expected lists leave no room for a finding that kClean causes by itself.
TEST(Check, CleanDocumentHasNoFinding) {
  testsupport::TempDir dir;
  auto findings = checkDocument(dir.Write("doc.yml", kClean));
  ASSERT_TRUE(findings) << findings.error().message();
  // One failure per finding shows the text of each unexpected one, where a check on the count
  // would show only a number.
  for (const auto& f : *findings) ADD_FAILURE() << findingText("doc.yml", f);
}

// Applies each case to its own copy of kClean and expects exactly the listed findings, then checks
// that the rules named by the cases and those of lintRules() are the same set. A new rule
// therefore needs an entry in lintRules() and a case here.
TEST(Check, OneFaultEach) {
  const std::vector<Case> cases = {
      {"OS name no instance reports", "  Ubuntu:", "  Ubuntu Linux:", {"unknown-os@27"}},
      // The plugin runs on these, but looks the reported name up exactly.
      {"OS name in other letter case", "  Ubuntu:", "  ubuntu:", {"unknown-os@27"}},
      {"OS name with a letter that folds to s",
       "  Vexlin Linux Server:",
       "  Vexlin Linux \u017Ferver:",
       {"unknown-os@2"}},
      {"list key beyond every version number", "      8:", "      \"99999999999999999999\":", {"rollout-key@6"}},
      {"Windows list key with a release year inside",
       "  Ubuntu:\n    prefix: ub.agent_\n",
       "  Windows:\n    prefix: ub.agent_\n    postStableVersionComposite:\n      \"12016\": []\n      \"2016\": []\n",
       {"rollout-key@30"}},
      {"empty prefix", "prefix: ub.agent_", "prefix: \"\"", {"prefix@28"}},
      {"prefix a bucket name cannot hold", "prefix: ub.agent_", "prefix: ub agent/", {"prefix@28"}},
      {"empty version", "stableVersion: 1.0.0", "stableVersion:", {"version@29"}},
      {"invalid version", "agentVersion: 1.2.0", "agentVersion: 1.2.0.1", {"version@16"}},
      {"leading zero", "agentVersion: 1.2.0", "agentVersion: \"01.2.0\"", {"version@16"}},
      {"key the reader ignores",
       "            instanceQRNList: [i-1]",
       "            instanceQRNList: [i-1]\n            tenancys: [t-9]",
       {"ignored-key@20"}},
      {"number kept as written", "stableVersion: \"1.10\"", "stableVersion: 1.10", {"as-written@4"}},
      {"boolean kept as written", "tagVal: canary\n      default", "tagVal: yes\n      default", {"as-written@22"}},
      {"empty identifier", "instanceQRNList: [i-1]", "instanceQRNList: [i-1, \"\"]", {"empty-id@19"}},
      {"value of the wrong type", "instanceQRNList: [i-1]", "instanceQRNList: i-1", {"type@19"}},
      {"list key the decision never looks up", "      8:", "      8.0:", {"rollout-key@6"}},
      {"FIPS variant as a list key", "      8:", "      8-fips:", {"fips-variant@6"}},
      {"FIPS variant in the prefix", "prefix: vx-agent-", "prefix: vx-agent-fips-", {"fips-variant@3"}},
      {"FIPS variant in a version", "agentVersion: 1.2.0", "agentVersion: 1.2.0-fips", {"fips-variant@16"}},
      {"restricted tag target with empty lists",
       "                compartmentQRNList: [c-1]",
       "                compartmentQRNList: []",
       {"empty-restriction@11"}},
      {"identifier twice in one list",
       "tenancyQRNList: [t-1]\n          free",
       "tenancyQRNList: [t-1, t-1]\n          free",
       {"duplicate-id@9"}},
      {"identifier an earlier entry already selects",
       "instanceQRNList: [i-1]",
       "instanceQRNList: [i-1]\n            tenancyQRNList: [t-1]",
       {"duplicate-id@20"}},
      {"entry every identity of which an earlier one selects",
       "compartmentQRNList: [t-1]\n            instanceQRNList: [i-1]\n          freeformTagInfoList:\n"
       "            - tagKey: ring\n              tagVal: canary",
       "tenancyQRNList: [t-1]",
       {"unreachable@16"}},
      {"entry that names nothing",
       "        - agentVersion: 2.0.0-rc.1\n          targetQRNInfo:\n            tenancyQRNList: [t-1]",
       "        - agentVersion: 2.0.0-rc.1",
       {"unreachable@24"}},
      {"key written twice", "      default:", "      8:", {"duplicate-key@23"}},
      {"no OS mapping at all", "versionInfoComposite:", "versionInfo:", {"ignored-key@1", "no-os@1"}},
  };
  testsupport::TempDir dir;
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time keeps the edits of earlier cases out of this one.
    std::string text = kClean;
    auto at = text.find(c.find);
    // An edit to kClean can make a search text vanish; this stops the test there, before replace()
    // would throw on npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.find).size(), c.replace);
    // Compares whole vectors, so an extra finding, a missing one or another order fails the case.
    // The last case relies on this: ignored-key@1 has to come before no-os@1.
    EXPECT_EQ(check(dir, text), c.want);
    // Keeps the part before '@', so "prefix@28" counts as the rule prefix. Taking it from the
    // expected list is enough, since the comparison above ties that list to the real findings.
    for (const auto& w : c.want) seen.insert(w.substr(0, w.find('@')));
  }
  // Every rule that fires has its help text (SARIF carries it), and every
  // rule with a help text has a case here.
  EXPECT_EQ(seen, ruleIds());
}

TEST(Check, TagTargetsCoverOnlyWhatTheyReallySelect) {
  // Each later entry is covered only by the union of the earlier ones.
  constexpr const char* doc = R"(versionInfoComposite:
  Ubuntu:
    prefix: ub-
    stableVersion: 1.0.0
    postStableVersionComposite:
      22:
        - agentVersion: 1.1.0
          targetQRNInfo:
            instanceQRNList: [i-1]
          freeformTagInfoList:
            - {tagKey: ring, tagVal: canary, isQRNRestricted: true, targetQRNInfo: {tenancyQRNList: [t-1]}}
        - agentVersion: 1.2.0
          freeformTagInfoList:
            - {tagKey: ring, tagVal: canary, isQRNRestricted: true, targetQRNInfo: {tenancyQRNList: [t-1], instanceQRNList: [i-1]}}
        - agentVersion: 1.3.0
          freeformTagInfoList:
            - {tagKey: ring, tagVal: canary, isQRNRestricted: true, targetQRNInfo: {tenancyQRNList: [t-2]}}
        - agentVersion: 1.4.0
          freeformTagInfoList:
            - {tagKey: ring, tagVal: canary}
        - agentVersion: 1.5.0
          freeformTagInfoList:
            - {tagKey: ring, tagVal: canary, isQRNRestricted: true, targetQRNInfo: {tenancyQRNList: [t-3]}}
            - {tagKey: ring, tagVal: Canary}
)";
  testsupport::TempDir dir;
  // 1.2.0: both its pairs are covered (tag+tenancy t-1 by the restricted
  // target, tag+instance i-1 by the instance list). 1.3.0 and 1.4.0 select
  // instances nothing earlier does. 1.5.0: only its first target is covered.
  EXPECT_EQ(check(dir, doc), (std::vector<std::string>{"unreachable@12", "duplicate-id@23"}));
}

// Pins the full text of a finding and how its column is counted. In the first document four blanks
// and the 14 characters of "stableVersion:" fill columns 1 to 18 and a blank takes 19, so the
// value starts at column 20.
TEST(Check, FindingsReadAsFileLineColumn) {
  testsupport::TempDir dir;
  std::string path =
      dir.Write("doc.yml", "versionInfoComposite:\n  Ubuntu:\n    prefix: ub-\n    stableVersion: 1.10\n");
  auto findings = checkDocument(path);
  ASSERT_TRUE(findings);
  // Must stop the test on a mismatch, because front() on an empty vector is undefined.
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ(findingText(path, findings->front()),
            path +
                ":4:20: as-written: 1.10 stays the text 1.10 only because the plugin keeps scalars as written; "
                "YAML 1.2 reads the number 1.1: quote it");

  // Columns count characters, not the bytes of their UTF-8.
  path = dir.Write("doc.yml",
                   "versionInfoComposite:\n  Ubuntu:\n    prefix: ub-\n    stableVersion: 1.0.0\n"
                   "    postStableVersionComposite:\n      22:\n        - {agentVersion: \"1.1.0\", "
                   "freeformTagInfoList: [{tagKey: \"r\u00efng\", tagVal: yes}]}\n");
  findings = checkDocument(path);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ(findings->front().rule, "as-written");
  EXPECT_EQ(findings->front().line, 7);
  EXPECT_EQ(findings->front().column, 82);
}

// Covers text that yields an error instead of findings. The message has to start with the path and
// stay on one line, so that it reads like an ordinary finding in the tool's output.
TEST(Check, DocumentThePluginRefusesIsOneLine) {
  testsupport::TempDir dir;
  const std::string noDocument =
      ": EOF: the file holds no YAML document (it is empty, or only blanks and comments): the plugin refuses it; each "
      "pass that reads it fails with \"EOF\", installs nothing and keeps an installed agent running as it is";
  struct Case {
    std::string text, want;  // want: what follows the path
  } cases[] = {
      {"versionInfoComposite:\n  Ubuntu: [\n", ": yaml: line "},
      {"", noDocument},
      {"# nothing published yet\n\n", noDocument},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("doc.yml", c.text);
    auto findings = checkDocument(path);
    ASSERT_FALSE(findings) << c.text;
    // Only the start is compared, which leaves the line number and wording of the YAML error open.
    EXPECT_THAT(findings.error().message(), ::testing::StartsWith(path + c.want));
    EXPECT_EQ(findings.error().message().find('\n'), std::string::npos);
  }
  // A document of "---" alone is one: the plugin reads it and keeps the previous one.
  EXPECT_THAT(check(dir, "---\n"), ::testing::ElementsAre(::testing::StartsWith("no-os@")));
  // This name is never written in the test, so reading it has to fail.
  EXPECT_THAT(checkDocument(dir.File("absent.yml")).error().message(), ::testing::HasSubstr("no such file"));
}

}  // namespace
}  // namespace telvar::rollout
