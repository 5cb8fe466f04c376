/*
 * Runs the telvar-rollout command line: RolloutMain parses the arguments, answers help and version
 * itself, and hands the other commands to one function each. Those functions follow the same path:
 * validate the options, load the documents and, where needed, the fleet, compute, then print in
 * the chosen format. Reports go to out and complaints to err, and the returned number is the exit
 * status. The first failure ends a command with status 1, so bad options are reported before a
 * file is read.
 */
#include "tools/rollout/rollout_main.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/common/base/text.h"
#include "agent/common/logger/discard_writer.h"
#include "plugins/telvar/version.h"
#include "tools/rollout/args.h"
#include "tools/rollout/check_report.h"
#include "tools/rollout/coverage.h"
#include "tools/rollout/diff.h"
#include "tools/rollout/document.h"
#include "tools/rollout/inventory.h"
#include "tools/rollout/lint.h"
#include "tools/rollout/report_format.h"
#include "tools/rollout/whatif.h"

namespace telvar::rollout {
namespace {

// The plugin's code writes its standard log while deciding; the tool's
// output is its own report, so those lines go nowhere.
void silencePluginLog() {
  // The writer is set before the sink is switched to it, so no line reaches another file writer in
  // between.
  logger::SetFileWriter(std::make_shared<logger::DiscardWriter>());
  logger::SetSink(logger::Sink::File);
}

// Returns the failure status along with printing, so that a caller can write "return fail(...)".
int fail(std::ostream& err, const std::string& message) {
  err << "telvar-rollout: " << message << "\n";
  return 1;
}

// The value of --format, one of allowed (the first is the default).
base::Result<std::string> formatOf(const Args& args, const std::vector<std::string>& allowed) {
  // Without --format the first allowed name is used, so the order of the list passed in matters.
  std::string format = args.value("format", allowed.front());
  if (std::find(allowed.begin(), allowed.end(), format) == allowed.end()) {
    // Splits off the last name for the wording: text, json and sarif with a request for xml give
    // "--format wants text, json or sarif, got xml". The list must not be empty.
    std::vector<std::string> others(allowed.begin(), allowed.end() - 1);
    return base::Failf("--format wants {} or {}, got {}", fmt::join(others, ", "), allowed.back(), format);
  }
  return format;
}

// The exit status is the same in every format: 0 no finding, 1 findings or a
// document that cannot be read. SARIF still describes a run that could not
// read the document, so that a pipeline always has a log to hand on.
int runCheck(const Args& args, std::ostream& out, std::ostream& err) {
  auto format = formatOf(args, {"text", "json", "sarif"});
  if (!format) return fail(err, "check: " + format.error().message());
  const std::string& path = args.positional[0];
  auto findings = checkDocument(path);
  // Has to come before the error check, since checkSarif takes the whole result, error included. A
  // failed read thus prints the SARIF log to out and still ends with the message on err and status
  // 1.
  if (*format == "sarif") printJson(out, checkSarif(path, findings));
  if (!findings) return fail(err, findings.error().message());
  if (*format == "json") printJson(out, checkJson(path, *findings));
  if (*format == "text")
    for (const auto& f : *findings) out << findingText(path, f) << "\n";
  return findings->empty() ? 0 : 1;
}

int runWhatIf(const Args& args, std::ostream& out, std::ostream& err) {
  auto format = formatOf(args, {"text", "json"});
  if (!format) return fail(err, "whatif: " + format.error().message());
  WhatIf q;
  q.osName = args.value("os");
  q.osVersionText = args.value("os-version");
  q.who.tenancy = args.value("tenancy");
  q.who.compartment = args.value("compartment");
  q.who.instance = args.value("instance");
  q.who.realmKey = args.value("realm");
  q.explain = args.flag("explain");
  for (const auto& tag : args.values("tag")) {
    // Splits at the first '=', so "k=a=b" is key k with value a=b, and "k=" gives an empty value.
    // When a key is repeated, the last value wins.
    auto eq = tag.find('=');
    if (eq == std::string::npos) return fail(err, "whatif: --tag wants KEY=VALUE, got " + tag);
    q.who.tags[tag.substr(0, eq)] = tag.substr(eq + 1);
  }
  auto doc = loadDocument(args.positional[0]);
  if (!doc) return fail(err, doc.error().message());
  if (auto printed = printWhatIf(out, *doc, q, *format == "json"); !printed)
    return fail(err, printed.error().message());
  return 0;
}

// Reads the inventory named by --fleet. Lines it had to skip are listed on err and do not fail the
// command, which keeps a JSON report on out parseable.
base::Result<Inventory> loadFleet(const Args& args, std::ostream& err) {
  auto inventory = readInventory(args.value("fleet"));
  if (!inventory) return inventory;
  for (const auto& line : inventory->skipped) err << line << "\n";
  return inventory;
}

int runCoverage(const Args& args, std::ostream& out, std::ostream& err) {
  auto format = formatOf(args, {"table", "json"});
  if (!format) return fail(err, "coverage: " + format.error().message());
  auto doc = loadDocument(args.positional[0]);
  if (!doc) return fail(err, doc.error().message());
  auto inventory = loadFleet(args, err);
  if (!inventory) return fail(err, inventory.error().message());
  Coverage c = coverageOf(doc->info, *inventory);
  if (*format == "json")
    printCoverageJson(out, c);
  else
    printCoverageTable(out, c);
  return 0;
}

// Compares what two documents decide for the same fleet. The status tells a pipeline the outcome:
// 0 for done, 1 for a failure, 2 when more instances changed than --max-changed permits.
int runDiff(const Args& args, std::ostream& out, std::ostream& err) {
  auto format = formatOf(args, {"table", "json"});
  if (!format) return fail(err, "diff: " + format.error().message());
  std::optional<size_t> maxChanged;
  // Asks whether the option was given at all, because 0 is a valid limit meaning that no instance
  // may change, while no option means no limit.
  if (args.flag("max-changed")) {
    auto n = base::ParseInt(args.value("max-changed"));
    // The sign is checked before the cast below, where -1 would turn into a huge limit that
    // nothing exceeds.
    if (!n || *n < 0) return fail(err, "diff: --max-changed wants a count, got " + args.value("max-changed"));
    maxChanged = static_cast<size_t>(*n);
  }
  auto oldDoc = loadDocument(args.positional[0]);
  if (!oldDoc) return fail(err, oldDoc.error().message());
  auto newDoc = loadDocument(args.positional[1]);
  if (!newDoc) return fail(err, newDoc.error().message());
  auto inventory = loadFleet(args, err);
  if (!inventory) return fail(err, inventory.error().message());
  FleetDiff d = diffOf(oldDoc->info, newDoc->info, *inventory);
  if (*format == "json")
    printDiffJson(out, d, maxChanged);
  else
    printDiffTable(out, d, maxChanged);
  // The limit itself is still allowed: with --max-changed 5, five changes give 0 and six give 2.
  // The report has been printed by then in either case.
  return maxChanged && d.changed > *maxChanged ? 2 : 0;
}

}  // namespace

// Takes its streams as parameters and returns the status instead of exiting, so it can be called
// from other code with string streams.
int RolloutMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto args = parseArgs(argv);
  if (!args) {
    err << "telvar-rollout: " << args.error().message() << "\n" << kUsage;
    return 1;
  }
  if (args->command == "help") {
    out << kUsage;
    return 0;
  }
  if (args->command == "version") {
    out << "telvar-rollout " << TELVAR_VERSION << "\n";
    return 0;
  }
  // Must precede the commands, as their decisions run plugin code that logs.
  silencePluginLog();
  if (args->command == "check") return runCheck(*args, out, err);
  if (args->command == "whatif") return runWhatIf(*args, out, err);
  if (args->command == "coverage") return runCoverage(*args, out, err);
  // Takes whatever command was not matched above, so a new command needs its own test before this
  // line or it would run as a diff.
  return runDiff(*args, out, err);
}

}  // namespace telvar::rollout
