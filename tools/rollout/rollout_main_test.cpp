/*
 * Runs the command line in process through RolloutMain and checks exit status, stdout and stderr
 * together. The fixture writes two rollout documents and a small fleet inventory into a temporary
 * directory, and the tests pass those paths to the coverage, diff, whatif and check commands. JSON
 * and SARIF output is parsed before it is compared, while the text format is matched literally, so
 * column widths and wording are part of what is pinned. Expected line numbers and counts are
 * worked out from the literals below, so editing a literal means recounting them.
 */
#include "tools/rollout/rollout_main.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "tools/rollout/check_report.h"
#include "tools/rollout/lint.h"

namespace telvar::rollout {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out, err;
};

// Each call gets its own pair of streams, so the output of one command cannot leak into the
// expectations for the next.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = RolloutMain(args, out, err);
  return {status, out.str(), err.str()};
}

// The canary entry sits in list "8" and there is no default list, so a 9.x host falls to the
// stable version even when it carries ring=canary. Ubuntu has no lists at all.
constexpr const char* kOld = R"(versionInfoComposite:
  Vexlin Linux Server:
    prefix: vx-
    stableVersion: "1.0.0"
    postStableVersionComposite:
      "8":
        - agentVersion: "1.1.0"
          freeformTagInfoList: [{tagKey: ring, tagVal: canary}]
  Ubuntu:
    prefix: ub-
    stableVersion: "1.0.0"
)";

// Differs from kOld in three ways, and each moves one instance of kFleet: the canary entry goes to
// 1.2.0 (i-1), a default list names tenancy t-2 (i-6, whose 9.2 has no list of its own), and the
// Ubuntu stable version goes to 1.1.0 (i-3). The untagged i-2 stays at 1.0.0, as list "8" does not
// select it and the Vexlin stable version is the same in both.
constexpr const char* kNew = R"(versionInfoComposite:
  Vexlin Linux Server:
    prefix: vx-
    stableVersion: "1.0.0"
    postStableVersionComposite:
      "8":
        - agentVersion: "1.2.0"
          freeformTagInfoList: [{tagKey: ring, tagVal: canary}]
      default:
        - agentVersion: "1.2.0"
          targetQRNInfo: {tenancyQRNList: [t-2]}
  Ubuntu:
    prefix: ub-
    stableVersion: "1.1.0"
)";

// One JSON object per line, with instance i-N on line N, so the line numbers in the expectations
// can be read off the names. i-4 has no tenancy and is skipped; i-5 runs an operating system that
// neither document defines, so it is counted but gets an error in place of a version.
constexpr const char* kFleet =
    R"({"instance":"i-1","compartment":"c-1","tenancy":"t-1","tags":{"ring":"canary"},"os":"Vexlin Linux Server","osVersion":"8.6","realm":"qx1"}
{"instance":"i-2","compartment":"c-1","tenancy":"t-1","os":"Vexlin Linux Server","osVersion":"8.6","realm":"qx2"}
{"instance":"i-3","compartment":"c-2","tenancy":"t-1","os":"Ubuntu","osVersion":"22.04"}
{"instance":"i-4","compartment":"c-2","os":"Ubuntu","osVersion":"22.04"}
{"instance":"i-5","compartment":"c-3","tenancy":"t-2","os":"Windows","osVersion":"Windows Server 2019 Datacenter"}
{"instance":"i-6","compartment":"c-3","tenancy":"t-2","tags":{"ring":"canary"},"os":"Vexlin Linux Server","osVersion":"9.2"}
)";

class FleetCommands : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below call dir.Write, and members are initialized
  // in declaration order.
  testsupport::TempDir dir;
  std::string oldDoc = dir.Write("old.yml", kOld);
  std::string newDoc = dir.Write("new.yml", kNew);
  std::string fleet = dir.Write("fleet.jsonl", kFleet);
};

TEST_F(FleetCommands, CoverageCountsTargetsPackagesAndFallThrough) {
  Outcome r = run({"coverage", oldDoc, "--fleet", fleet, "--format=json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A record with a missing field costs one warning with its line number, and the run still exits
  // 0. The equality also proves that nothing else reaches stderr, not even the undecidable i-5.
  EXPECT_EQ(r.err, fleet + ":4: missing tenancy; skipped\n");
  auto j = nlohmann::json::parse(r.out);
  // Six inventory lines less the skipped i-4. The undecidable i-5 is still included, so the target
  // counts below add up to 4 and the errors supply the fifth.
  EXPECT_EQ(j["instances"], 5);
  EXPECT_EQ(j["skippedLines"], 1);
  // Only i-1 is selected by an entry. The other three fall to the stable version yet need three
  // packages, since the package name depends on the operating system, its general version and the
  // realm: i-2 in realm qx2 gets the fips package.
  EXPECT_EQ(j["targets"], nlohmann::json::parse(R"([
    {"version":"1.1.0","instances":1,"byEntry":1,"stable":0,"packages":["vx-8-1.1.0.rpm"]},
    {"version":"1.0.0","instances":3,"byEntry":0,"stable":3,
     "packages":["ub-22-1.0.0.deb","vx-8-fips-1.0.0.rpm","vx-9-1.0.0.rpm"]}])"));
  EXPECT_EQ(j["stable"],
            nlohmann::json::parse(
                R"([{"instance":"i-2","line":2},{"instance":"i-3","line":3},{"instance":"i-6","line":6}])"));
  // Errors are grouped by message, with the affected instances listed under each.
  EXPECT_EQ(j["errors"], nlohmann::json::parse(R"([{"error":"the os Windows is not defined in the versionInfoV2.yml",
                                                     "instances":[{"instance":"i-5","line":5}]}])"));

  // Without --format the same run prints the text table. The substrings fix its column alignment
  // as well as its numbers.
  Outcome table = run({"coverage", oldDoc, "--fleet", fleet});
  ASSERT_EQ(table.status, 0);
  EXPECT_THAT(table.out,
              HasSubstr("TARGET  INSTANCES  BY ENTRY  STABLE  PACKAGES\n"
                        "1.1.0           1         1       0  vx-8-1.1.0.rpm\n"
                        "1.0.0           3         0       3  ub-22-1.0.0.deb vx-8-fips-1.0.0.rpm vx-9-1.0.0.rpm\n"));
  EXPECT_THAT(table.out, HasSubstr("fall through to the stable version: 3 instances\n  i-2 (inventory line 2)\n"));
  EXPECT_THAT(table.out, HasSubstr("5 instances; 1 inventory line skipped\n"));
}

TEST_F(FleetCommands, DiffGroupsChangesAndGatesOnMaxChanged) {
  // Here --format and --max-changed take their values as separate arguments; elsewhere they are
  // joined with "=". Both spellings have to work.
  Outcome r = run({"diff", oldDoc, newDoc, "--fleet", fleet, "--format", "json", "--max-changed", "2"});
  // Three instances change and the limit is 2, so the gate gives status 2. The report is still
  // printed in full, as the checks below rely on it.
  EXPECT_EQ(r.status, 2) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["changed"], 3);
  EXPECT_EQ(j["exceeded"], true);
  // One group per pair of old and new version. i-3 and i-6 both leave 1.0.0 but arrive at
  // different versions, so they are not merged.
  EXPECT_EQ(j["groups"], nlohmann::json::parse(R"([
    {"from":"1.0.0","to":"1.1.0","count":1,"instances":[{"instance":"i-3","line":3}]},
    {"from":"1.0.0","to":"1.2.0","count":1,"instances":[{"instance":"i-6","line":6}]},
    {"from":"1.1.0","to":"1.2.0","count":1,"instances":[{"instance":"i-1","line":1}]}])"));

  // The limit is inclusive: 3 changes with --max-changed 3 pass. The total of 5 includes i-5,
  // which has no version under either document.
  Outcome within = run({"diff", oldDoc, newDoc, "--fleet", fleet, "--max-changed=3"});
  EXPECT_EQ(within.status, 0);
  EXPECT_THAT(within.out, HasSubstr("3 of 5 instances change target version (within --max-changed 3)"));
  // Comparing a document with itself changes nothing, so even a limit of 0 is met; 0 is a real
  // limit and does not mean unlimited.
  EXPECT_EQ(run({"diff", oldDoc, oldDoc, "--fleet", fleet, "--max-changed", "0"}).status, 0);
}

TEST_F(FleetCommands, WhatIfExplainsEveryEarlierEntry) {
  // Each entry before the third fails in its own way for the instance queried below. Entry 1 names
  // two other tenancies; entry 2 wants ring=Blue where the instance carries blue, and its matching
  // team tag is restricted to i-9; entry 3 names compartment c-1 and selects.
  std::string doc = dir.Write("doc.yml", R"(versionInfoComposite:
  Vexlin Linux Server:
    prefix: vx-
    stableVersion: "1.0.0"
    postStableVersionComposite:
      "8":
        - agentVersion: "2.0.0"
          targetQRNInfo: {tenancyQRNList: [t-9, t-8]}
        - agentVersion: "2.1.0"
          freeformTagInfoList:
            - {tagKey: ring, tagVal: Blue}
            - {tagKey: team, tagVal: red, isQRNRestricted: true, targetQRNInfo: {instanceQRNList: [i-9]}}
        - agentVersion: "2.2.0"
          targetQRNInfo: {compartmentQRNList: [c-1]}
)");
  // --tag is repeated, and both pairs must be kept: entry 2 is explained by one reason for ring
  // and another for team.
  Outcome r =
      run({"whatif", doc, "--os", "Vexlin Linux Server", "--os-version", "8.6", "--tenancy", "t-1", "--compartment",
           "c-1", "--instance", "i-1", "--tag", "ring=blue", "--tag", "team=red", "--realm", "qx2", "--explain"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so any change of label, padding or order shows up here. The line
  // numbers are those of the agentVersion lines in the document above: 7, 9 and 13.
  EXPECT_EQ(r.out,
            "instance      i-1\n"
            "platform      Vexlin Linux Server 8.6 (general version 8, .rpm packages), realm qx2\n"
            "rollout list  8\n"
            "selected by   entry 3 (line 13): its compartmentQRNList names the instance\n"
            "version       2.2.0\n"
            "bucket        vx-bucket\n"
            "package       vx-8-fips-2.2.0.rpm\n"
            "fallback      vx-8-fips-2.2.0.noaarch.rpm\n"
            "\n"
            "why earlier entries did not select it:\n"
            "  entry 1 (line 7), version 2.0.0: not named in tenancyQRNList (2); no tag targets\n"
            "  entry 2 (line 9), version 2.1.0: no identifier lists; tag ring: \"blue\", wanted \"Blue\"; tag team=red "
            "matches, but its restriction lists do not name the instance\n");

  // The same answer as JSON; null where the text says none.
  std::vector<std::string> args = {"whatif",     doc,         "--os",  "Vexlin Linux Server", "--os-version",
                                   "8.6",        "--tenancy", "t-1",   "--compartment",       "c-1",
                                   "--instance", "i-1",       "--tag", "ring=blue",           "--tag",
                                   "team=red",   "--realm",   "qx2",   "--explain",           "--format=json"};
  Outcome json = run(args);
  ASSERT_EQ(json.status, 0) << json.err;
  // Comparing parsed values ignores the order of object keys but keeps the order of arrays, so the
  // entries and their reasons must come in document order. The raw string needs its own delimiter
  // because the text "tenancyQRNList (2)" ends in a parenthesis followed by a quote, which would
  // close a plain one.
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"json({
    "instance": "i-1",
    "platform": {"os": "Vexlin Linux Server", "osVersion": "8.6", "generalVersion": "8", "packageExtension": ".rpm",
                 "realm": "qx2"},
    "rolloutList": "8",
    "selectedBy": {"entry": 3, "line": 13, "why": "its compartmentQRNList names the instance"},
    "version": "2.2.0",
    "bucket": "vx-bucket",
    "package": "vx-8-fips-2.2.0.rpm",
    "fallback": "vx-8-fips-2.2.0.noaarch.rpm",
    "earlierEntries": [
      {"entry": 1, "line": 7, "version": "2.0.0", "whyNot": ["not named in tenancyQRNList (2)", "no tag targets"]},
      {"entry": 2, "line": 9, "version": "2.1.0",
       "whyNot": ["no identifier lists", "tag ring: \"blue\", wanted \"Blue\"",
                  "tag team=red matches, but its restriction lists do not name the instance"]}]
})json"));

  // With compartment c-2 and no tags none of the three entries applies, so the answer is the
  // stable version. No realm is passed either, which gives the second null.
  Outcome stable = run({"whatif", doc, "--os", "Vexlin Linux Server", "--os-version", "8.6", "--tenancy", "t-1",
                        "--compartment", "c-2", "--instance", "i-2", "--format", "json"});
  ASSERT_EQ(stable.status, 0) << stable.err;
  auto j = nlohmann::json::parse(stable.out);
  EXPECT_EQ(j["selectedBy"], nullptr);
  EXPECT_EQ(j["platform"]["realm"], nullptr);
  EXPECT_EQ(j["version"], "1.0.0");
  // Without --explain the key is left out altogether, so a reader can tell "not asked for" from an
  // empty list.
  EXPECT_FALSE(j.contains("earlierEntries"));
}

TEST_F(FleetCommands, BadInputIsOneLineAndStatusOne) {
  // The flow sequence is never closed, so this one fails in the YAML parser itself.
  std::string broken = dir.Write("broken.yml", "versionInfoComposite: [\n");
  std::string mistyped = dir.Write("mistyped.yml", "versionInfoComposite:\n  Ubuntu:\n    prefix: [a]\n");
  // Malformed JSON fails the whole command, unlike a well-formed record with a missing field,
  // which is only skipped.
  std::string badFleet = dir.Write("bad.jsonl", "{\"instance\":\n");
  // Covers unreadable documents and inventories, an operating system the document lacks, bad
  // option values, a missing option, an option without its value and an unaccepted command. Each
  // case needs at least two arguments, because the trace below reads args[1].
  const std::vector<std::vector<std::string>> cases = {
      {"whatif", broken, "--os", "Ubuntu", "--os-version", "22.04", "--tenancy", "t", "--compartment", "c",
       "--instance", "i"},
      {"coverage", mistyped, "--fleet", fleet},
      {"coverage", oldDoc, "--fleet", badFleet},
      {"diff", oldDoc, broken, "--fleet", fleet},
      {"whatif", oldDoc, "--os", "Plan9", "--os-version", "4", "--tenancy", "t", "--compartment", "c", "--instance",
       "i"},
      {"coverage", oldDoc, "--fleet", fleet, "--format", "xml"},
      {"diff", oldDoc, newDoc, "--fleet", fleet, "--max-changed", "-1"},
      {"coverage", oldDoc},
      {"whatif", oldDoc, "--os"},
      {"lint", oldDoc},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("telvar-rollout: "));
    // Nothing may be written before the failure is known, or a consumer of stdout would take a
    // partial report for a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Messages start with the path of the file at fault, which matters for commands that read
  // several files.
  EXPECT_THAT(run({"coverage", mistyped, "--fleet", fleet}).err,
              HasSubstr(mistyped + ": yaml: unmarshal errors: line 3: cannot unmarshal !!seq into string"));
  EXPECT_THAT(run({"coverage", oldDoc, "--fleet", badFleet}).err, HasSubstr(badFleet + ":1:"));
  EXPECT_EQ(run({"help"}).status, 0);
}

// The kept document: one finding of each of several rules, as the README
// shows them.
const std::string kKept = std::string(ROLLOUT_TESTDATA) + "/next.yml";
// Written as rule@line:column, in the order the findings are reported. The JSON test builds the
// same form from its output, so order counts as much as content.
const std::vector<std::string> kKeptFindings = {"as-written@4:20", "unreachable@10:11", "ignored-key@12:13",
                                                "unreachable@13:11", "fips-variant@17:7"};

TEST_F(FleetCommands, CheckHasTheSameExitStatusInEveryFormat) {
  std::string broken = dir.Write("broken.yml", "versionInfoComposite: [\n");
  // Findings and an unreadable document both give status 1; what tells them apart is stderr, which
  // stays empty for findings.
  const std::pair<std::string, int> docs[] = {{oldDoc, 0}, {kKept, 1}, {broken, 1}};
  for (const auto& [doc, status] : docs) {
    for (std::string format : {"text", "json", "sarif"}) {
      SCOPED_TRACE(doc + " " + format);
      Outcome r = run({"check", doc, "--format", format});
      EXPECT_EQ(r.status, status) << r.err;
      if (doc != broken) {
        EXPECT_EQ(r.err, "");
        // Holds for oldDoc too: with no findings the output must still be a complete JSON value,
        // not an empty string.
        if (format != "text") {
          EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
        continue;
      }
      EXPECT_THAT(r.err, ::testing::StartsWith("telvar-rollout: " + broken + ": yaml: line "));
      // Text and JSON leave stdout empty when the document cannot be read; SARIF alone still
      // writes a log.
      if (format != "sarif") {
        EXPECT_EQ(r.out, "");
        continue;
      }
      // A log a pipeline can still hand on: the run failed, and says why.
      auto invocation = nlohmann::json::parse(r.out)["runs"][0]["invocations"][0];
      EXPECT_EQ(invocation["executionSuccessful"], false);
      // The notification carries the stderr line without the program prefix and the newline, so
      // both are added back before comparing.
      EXPECT_EQ(
          "telvar-rollout: " + invocation["toolExecutionNotifications"][0]["message"]["text"].get<std::string>() + "\n",
          r.err);
    }
  }
  // The error lists the formats that check accepts, sarif among them.
  Outcome bad = run({"check", oldDoc, "--format", "xml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "telvar-rollout: check: --format wants text, json or sarif, got xml\n");
}

TEST_F(FleetCommands, CheckAsJsonAndSarif) {
  Outcome json = run({"check", kKept, "--format=json"});
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["document"], kKept);
  std::vector<std::string> got;
  for (const auto& f : j["findings"]) {
    got.push_back(f["rule"].get<std::string>() + "@" + std::to_string(f["line"].get<int>()) + ":" +
                  std::to_string(f["column"].get<int>()));
    // The wording is left open here; only an empty message fails.
    EXPECT_FALSE(f["message"].get<std::string>().empty());
  }
  EXPECT_EQ(got, kKeptFindings);

  Outcome sarif = run({"check", kKept, "--format=sarif"});
  auto log = nlohmann::json::parse(sarif.out);
  EXPECT_EQ(log["version"], "2.1.0");
  EXPECT_EQ(log["$schema"], "https://json.schemastore.org/sarif-2.1.0.json");
  // An assertion rather than an expectation, since the code below indexes into the array; the same
  // goes for the size checks further down.
  ASSERT_EQ(log["runs"].size(), 1u);
  const auto& sarifRun = log["runs"][0];
  EXPECT_EQ(sarifRun["tool"]["driver"]["name"], "telvar-rollout");
  EXPECT_EQ(sarifRun["invocations"][0]["executionSuccessful"], true);
  EXPECT_EQ(sarifRun["columnKind"], "unicodeCodePoints");
  // The rules are the lint rules, each with its help text.
  const auto& rules = sarifRun["tool"]["driver"]["rules"];
  ASSERT_EQ(rules.size(), lintRules().size());
  for (size_t i = 0; i < rules.size(); i++) {
    EXPECT_EQ(rules[i]["id"], lintRules()[i].id);
    EXPECT_EQ(rules[i]["help"]["text"], lintRules()[i].help);
    EXPECT_EQ(rules[i]["shortDescription"]["text"], lintRules()[i].summary);
  }
  // One result per finding, in the same order as the JSON, pointing at the
  // same line and column of the document.
  ASSERT_EQ(sarifRun["results"].size(), j["findings"].size());
  for (size_t i = 0; i < j["findings"].size(); i++) {
    const auto& result = sarifRun["results"][i];
    const auto& finding = j["findings"][i];
    EXPECT_EQ(result["ruleId"], finding["rule"]);
    // ruleIndex points into the driver's rules array and must agree with ruleId. Reordering the
    // rules without recomputing the index would break this.
    EXPECT_EQ(rules[result["ruleIndex"].get<size_t>()]["id"], finding["rule"]);
    EXPECT_EQ(result["level"], "error");
    EXPECT_EQ(result["message"]["text"], finding["message"]);
    const auto& where = result["locations"][0]["physicalLocation"];
    // Plain concatenation gives the right URI only while the test data path is absolute and has no
    // character that needs escaping.
    EXPECT_EQ(where["artifactLocation"]["uri"], "file://" + kKept);
    EXPECT_EQ(where["region"]["startLine"], finding["line"]);
    EXPECT_EQ(where["region"]["startColumn"], finding["column"]);
  }
}

TEST(PathUri, RelativeStaysRelativeAbsoluteIsAFileUri) {
  EXPECT_EQ(pathUri("rollouts/next.yml"), "rollouts/next.yml");
  // Escaping works on UTF-8 bytes, so the single letter ä becomes two escapes, %C3%A4. The slash
  // is kept as separator, while "#" must be escaped or it would start a fragment.
  EXPECT_EQ(pathUri("my rollouts/n\u00e4chste#1.yml"), "my%20rollouts/n%C3%A4chste%231.yml");
  // The percent sign is itself escaped, or a reader would try to decode it. The third slash is the
  // first character of the absolute path.
  EXPECT_EQ(pathUri("/srv/rollouts/100%.yml"), "file:///srv/rollouts/100%25.yml");
}

TEST_F(FleetCommands, CheckPrintsOneLinePerFinding) {
  std::string doc = dir.Write("doc.yml",
                              "versionInfoComposite:\n  Ubuntu:\n    prefix: ub-\n    stableVersion: 1.10\n"
                              "    stablVersion: 1.1.0\n");
  Outcome r = run({"check", doc});
  EXPECT_EQ(r.status, 1);
  // The first finding points at the value (four spaces, "stableVersion:" and a space put it in
  // column 20), the second at the key in column 5. Both are reported in one run, in line order.
  EXPECT_EQ(r.out,
            doc +
                ":4:20: as-written: 1.10 stays the text 1.10 only because the plugin keeps scalars as "
                "written; YAML 1.2 reads the number 1.1: quote it\n" +
                doc + ":5:5: ignored-key: stablVersion is not a key of VersionInfoOSSpecific: the plugin ignores it\n");
  EXPECT_EQ(run({"check", oldDoc}).status, 0);
}

}  // namespace
}  // namespace telvar::rollout
