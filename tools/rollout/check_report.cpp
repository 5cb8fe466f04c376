/*
 * Builds the machine-readable reports of a check as JSON values and leaves writing them to the
 * caller. checkJson gives a flat list of findings, while checkSarif wraps the same findings in a
 * log with the rule table and the state of the run, so it also accepts a failed load. Both use
 * ordered_json, which keeps keys in the order they are added. Paths enter the SARIF log only
 * through pathUri, but the plain JSON carries them unchanged.
 */
#include "tools/rollout/check_report.h"

#include <fmt/format.h>

#include "plugins/telvar/version.h"

namespace telvar::rollout {
namespace {

nlohmann::ordered_json text(const std::string& s) { return {{"text", s}}; }

nlohmann::ordered_json artifact(const std::string& path) { return {{"uri", pathUri(path)}}; }

// A region needs a line, so a column without one is dropped; a finding with no line points at the
// document as a whole.
nlohmann::ordered_json sarifLocation(const std::string& path, const Finding& f) {
  nlohmann::ordered_json physical = {{"artifactLocation", artifact(path)}};
  if (f.line > 0) {
    physical["region"] = {{"startLine", f.line}};
    if (f.column > 0) physical["region"]["startColumn"] = f.column;
  }
  return {{"physicalLocation", physical}};
}

}  // namespace

std::string pathUri(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "";
  // Unsigned, so bytes from 0x80 up stay positive and format as two hex digits; a UTF-8 "é"
  // becomes %C3%A9. A ':' is encoded too, which keeps a relative "a:b" from reading as a URI
  // scheme.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    uri += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri;
}

nlohmann::ordered_json checkJson(const std::string& path, const std::vector<Finding>& findings) {
  auto list = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    nlohmann::ordered_json j = {{"rule", f.rule}};
    if (f.line > 0) j["line"] = f.line;
    if (f.column > 0) j["column"] = f.column;
    j["message"] = f.message;
    list.push_back(std::move(j));
  }
  return {{"document", path}, {"findings", list}};
}

nlohmann::ordered_json checkSarif(const std::string& path, const base::Result<std::vector<Finding>>& findings) {
  // Every finding fails the check (exit status 1), so every rule is an error.
  auto rules = nlohmann::ordered_json::array();
  for (const LintRule& r : lintRules())
    rules.push_back({{"id", r.id},
                     {"shortDescription", text(r.summary)},
                     {"fullDescription", text(r.help)},
                     {"help", text(r.help)},
                     {"defaultConfiguration", {{"level", "error"}}}});
  nlohmann::ordered_json run = {
      {"tool", {{"driver", {{"name", "telvar-rollout"}, {"version", TELVAR_VERSION}, {"rules", rules}}}}},
  };
  run["invocations"] = nlohmann::ordered_json::array();
  // Says whether the document could be checked, not whether it passed: findings leave it true.
  nlohmann::ordered_json invocation = {{"executionSuccessful", findings.has_value()}};
  if (!findings) {
    invocation["toolExecutionNotifications"] = {
        {{"level", "error"},
         {"message", text(findings.error().message())},
         {"locations", {{{"physicalLocation", {{"artifactLocation", artifact(path)}}}}}}}};
  }
  run["invocations"].push_back(invocation);
  run["columnKind"] = "unicodeCodePoints";
  run["results"] = nlohmann::ordered_json::array();
  // A failed load runs this loop zero times, leaving "results" an empty array beside the
  // notification.
  for (const Finding& f : findings.value_or(std::vector<Finding>{})) {
    nlohmann::ordered_json result = {{"ruleId", f.rule}};
    const auto& all = lintRules();
    // ruleIndex is a position in the driver's rules array, which was filled from lintRules() in
    // this same order; filtering or sorting one without the other would point results at the wrong
    // rule. An id not in the list leaves ruleIndex out.
    for (size_t i = 0; i < all.size(); i++)
      if (f.rule == all[i].id) result["ruleIndex"] = i;
    result["level"] = "error";
    result["message"] = text(f.message);
    result["locations"] = nlohmann::ordered_json::array({sarifLocation(path, f)});
    run["results"].push_back(std::move(result));
  }
  return {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
          {"version", "2.1.0"},
          {"runs", nlohmann::ordered_json::array({run})}};
}

}  // namespace telvar::rollout
