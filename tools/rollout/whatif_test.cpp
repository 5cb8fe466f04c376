/*
 * Checks that the `whatif` command gives the same answers as the plugin's shared targeting table.
 * The table's document is serialised to YAML in a temporary directory, then each usable case
 * becomes an argument list for `RolloutMain`, run in-process with string streams for output and
 * errors. Successful runs are compared field by field from the printed report, failing ones by
 * exit status and exact error text.
 */
#include "tools/rollout/whatif.h"

#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "agent/common/base/text.h"
#include "plugins/telvar/targeting_cases_test.h"
#include "tests/support/temp_dir.h"
#include "tools/rollout/rollout_main.h"

namespace telvar::rollout {
namespace {

// The document as YAML text, every scalar quoted so it reads back as written.
std::string yamlOf(const VersionInfoV2& doc) {
  YAML::Emitter e;
  // In yaml-cpp a manipulator streamed this way affects only the next scalar, so the quoting has
  // to be repeated for each string.
  auto text = [&](const std::string& s) { e << YAML::DoubleQuoted << s; };
  auto ids = [&](const TargetQRNInfo& info) {
    e << YAML::BeginMap;
    // The pairs hold pointers, so the lists are not copied; an empty list is still written, as an
    // empty sequence.
    for (const auto& [key, list] :
         {std::pair("tenancyQRNList", &info.tenancyQRNList), std::pair("compartmentQRNList", &info.compartmentQRNList),
          std::pair("instanceQRNList", &info.instanceQRNList)}) {
      e << YAML::Key << key << YAML::Value << YAML::BeginSeq;
      for (const auto& id : *list) text(id);
      e << YAML::EndSeq;
    }
    e << YAML::EndMap;
  };
  e << YAML::BeginMap << YAML::Key << "versionInfoComposite" << YAML::Value << YAML::BeginMap;
  for (const auto& [os, spec] : doc.versionInfoComposite) {
    e << YAML::Key;
    text(os);
    e << YAML::Value << YAML::BeginMap << YAML::Key << "prefix" << YAML::Value;
    text(spec.prefix);
    e << YAML::Key << "stableVersion" << YAML::Value;
    text(spec.stableVersion);
    e << YAML::Key << "postStableVersionComposite" << YAML::Value << YAML::BeginMap;
    for (const auto& [key, list] : spec.postStableVersionComposite) {
      e << YAML::Key;
      text(key);
      e << YAML::Value << YAML::BeginSeq;
      for (const auto& entry : list) {
        e << YAML::BeginMap << YAML::Key << "agentVersion" << YAML::Value;
        text(entry.agentVersion);
        e << YAML::Key << "targetQRNInfo" << YAML::Value;
        ids(entry.targetQRNInfo);
        e << YAML::Key << "freeformTagInfoList" << YAML::Value << YAML::BeginSeq;
        for (const auto& tag : entry.freeformTagInfoList) {
          e << YAML::BeginMap << YAML::Key << "tagKey" << YAML::Value;
          text(tag.tagKey);
          e << YAML::Key << "tagVal" << YAML::Value;
          text(tag.tagVal);
          // Streamed without `text`, because quoting would turn the boolean into a string.
          e << YAML::Key << "isQRNRestricted" << YAML::Value << tag.isQRNRestricted;
          e << YAML::Key << "targetQRNInfo" << YAML::Value;
          ids(tag.targetQRNInfo);
          e << YAML::EndMap;
        }
        e << YAML::EndSeq << YAML::EndMap;
      }
      e << YAML::EndSeq;
    }
    // Closes the map of lists, then the map of this OS.
    e << YAML::EndMap << YAML::EndMap;
  }
  e << YAML::EndMap << YAML::EndMap;
  // `c_str()` points into the emitter's own buffer, so the text is copied before `e` goes out of
  // scope.
  return std::string(e.c_str()) + "\n";
}

// The value of one "name   value" line of the whatif report.
std::string field(const std::string& report, const std::string& name) {
  // The space after the name keeps a longer word with the same beginning from matching; the first
  // matching line wins.
  for (const auto& line : base::Split(report, "\n"))
    if (line.starts_with(name + " ")) return base::TrimSpace(line.substr(name.size()));
  // The marker names the absent field, so a failed comparison shows which line the report lacked.
  return "<missing " + name + ">";
}

// The plugin's targeting table, asked through the command line: the same
// version, list and entry, or the same error.
TEST(WhatIf, GivesThePluginsAnswersForItsTargetingTable) {
  testsupport::TempDir dir;
  const std::string doc = dir.Write("doc.yml", yamlOf(targetingDocument()));
  size_t asked = 0;
  for (const auto& c : kTargetingCases) {
    // The command line takes the release's version text; the installer's
    // general version number of "8.0" is 8, so that case has no such text.
    if (c.osVersion.find_first_not_of("0123456789") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "whatif",        doc,           "--os",       c.osName,   "--os-version", c.osVersion, "--tenancy", c.tenancy,
        "--compartment", c.compartment, "--instance", c.instance, "--realm",      "qx1"};
    for (const auto& [k, v] : c.tags) args.insert(args.end(), {"--tag", k + "=" + v});
    std::ostringstream out, err;
    int status = RolloutMain(args, out, err);
    asked++;
    if (c.wantError) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err.str(), "telvar-rollout: " + c.want + "\n");
      continue;
    }
    // Without a report the checks below mean nothing, so a failure here ends the whole test, later
    // cases included.
    ASSERT_EQ(status, 0) << err.str();
    const std::string report = out.str();
    EXPECT_EQ(field(report, "version"), c.want);
    EXPECT_EQ(field(report, "rollout list"), c.wantKey.empty() ? "(none)" : c.wantKey);
    const std::string selected = field(report, "selected by");
    if (c.wantEntry) {
      // `wantEntry` counts from 0 and the report from 1: a value of 0 expects "entry 1 (line ".
      // The match stops there, leaving the line number unchecked.
      EXPECT_TRUE(selected.starts_with(fmt::format("entry {} (line ", *c.wantEntry + 1))) << selected;
    } else
      EXPECT_EQ(selected, "no entry: the stable version");
  }
  // Allows at most one skipped case, so the filter above cannot quietly drop more of the table.
  EXPECT_GE(asked, kTargetingCases.size() - 1);
}

}  // namespace
}  // namespace telvar::rollout
