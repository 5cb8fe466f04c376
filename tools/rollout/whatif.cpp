/*
 * Answers which agent version one described instance would get and, on request, why earlier
 * entries passed it over. printWhatIf calls answer, which resolves the platform, runs decideTarget
 * with a recorder attached and turns what was recorded into an Answer; that is then rendered as
 * text or JSON. The explanation thus comes from the decision run itself and not from a second
 * evaluation. Both renderers read the same Answer, so a new field has to be added to each of them.
 */
#include "tools/rollout/whatif.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "plugins/telvar/targeting_recorder.h"
#include "tools/rollout/platform.h"
#include "tools/rollout/report_format.h"

namespace telvar::rollout {
namespace {

// Indexed by the numeric value of EntryRecord's matchedBy and by position in whyNot's lists array;
// all three orders must stay the same, or reasons would name the wrong list.
constexpr const char* kListName[] = {"tenancyQRNList", "compartmentQRNList", "instanceQRNList"};

// Why one entry did not select the instance: one reason for its identifier
// lists, and one per tag target.
std::vector<std::string> whyNot(const PostStableVersionInfo& entry, const EntryRecord& record) {
  std::vector<std::string> reasons;
  const std::vector<std::string>* lists[] = {&entry.targetQRNInfo.tenancyQRNList,
                                             &entry.targetQRNInfo.compartmentQRNList,
                                             &entry.targetQRNInfo.instanceQRNList};
  std::vector<std::string> named;
  for (int kind = 0; kind < 3; kind++)
    if (!lists[kind]->empty()) named.push_back(fmt::format("{} ({})", kListName[kind], lists[kind]->size()));
  // Only lists that have members are named, with their sizes: two tenancies and nothing else give
  // "not named in tenancyQRNList (2)".
  reasons.push_back(named.empty() ? "no identifier lists" : fmt::format("not named in {}", fmt::join(named, ", ")));
  if (record.tagTargets.empty()) reasons.push_back("no tag targets");
  for (const auto& tag : record.tagTargets) {
    // The {:?} format quotes and escapes the values, so differences in case or blanks can be seen.
    if (!tag.instanceValue) {
      reasons.push_back(fmt::format("tag {}: not carried (wanted {:?})", tag.key, tag.expected));
    } else if (!tag.equal) {
      reasons.push_back(fmt::format("tag {}: {:?}, wanted {:?}", tag.key, *tag.instanceValue, tag.expected));
    } else {
      // The tag is equal, yet the entry did not select the instance, so what failed must be the
      // tag's restriction. This holds only for entries that were not selected.
      reasons.push_back(
          fmt::format("tag {}={} matches, but its restriction lists do not name the instance", tag.key, tag.expected));
    }
  }
  return reasons;
}

// What made the selecting entry select the instance.
std::string why(const EntryRecord& record) {
  // An identifier list takes precedence over tags as the reason. Failing that, the first tag
  // counts that is equal and either unrestricted or recorded as complying; a restriction with no
  // recorded result is treated as not met.
  if (record.matchedBy) return fmt::format("its {} names the instance", kListName[static_cast<int>(*record.matchedBy)]);
  for (const auto& tag : record.tagTargets)
    if (tag.equal && (!tag.restricted || tag.restrictionComplied.value_or(false)))
      return fmt::format("tag {}={}{}", tag.key, tag.expected,
                         tag.restricted ? ", restricted to lists naming the instance" : "");
  // Reached when the record explains nothing; printText then leaves out the colon and the reason.
  return "";
}

// An entry of the consulted list: its number (from 1) and its line in the
// document (0 when it has none).
struct EntryRef {
  size_t number = 0;
  int line = 0;

  std::string text() const {
    return line > 0 ? fmt::format("entry {} (line {})", number, line) : fmt::format("entry {}", number);
  }
};

struct EarlierEntry {
  EntryRef entry;
  std::string agentVersion;
  std::vector<std::string> whyNot;
};

// The decision for one instance, and what explains it.
struct Answer {
  TargetPlatform platform;
  TargetDecision decision;
  std::optional<EntryRef> selectedBy;  // none: the stable version
  std::string why;                     // what made that entry select the instance
  std::vector<EarlierEntry> earlier;   // with --explain: the entries before the selecting one
};

// Fails when the platform cannot be resolved or decideTarget finds no answer, passing the error on
// unchanged.
base::Result<Answer> answer(const Document& doc, const WhatIf& q) {
  auto platform = platformFor(q.osName, q.osVersionText);
  if (!platform) return base::Fail(platform.error());
  TargetingRecorder recorder;
  auto decision = decideTarget(doc.info, *platform, q.who, &recorder);
  if (!decision) return base::Fail(decision.error());

  Answer a{*platform, *decision, std::nullopt, "", {}};
  // An empty rolloutKey means that no list was consulted, so there is no node to take line numbers
  // from.
  auto listNode = decision->rolloutKey.empty() ? std::nullopt : rolloutListNode(doc, q.osName, decision->rolloutKey);
  // Indexes count from 0 but entries are shown from 1, so index 2 is printed as entry 3.
  auto entryRef = [&](size_t i) { return EntryRef{i + 1, lineOf(item(listNode, i))}; };
  if (decision->entryIndex) {
    a.selectedBy = entryRef(*decision->entryIndex);
    // The selecting entry is expected last in the record; the selected flag is checked so that
    // another entry's reason is never shown for it.
    if (!recorder.entries.empty() && recorder.entries.back().selected) a.why = why(recorder.entries.back());
  }
  // Leaving when nothing was recorded also protects the lookups below, since at() throws for a
  // missing key.
  if (!q.explain || recorder.entries.empty()) return a;
  const auto& list = doc.info.versionInfoComposite.at(q.osName).postStableVersionComposite.at(decision->rolloutKey);
  for (const EntryRecord& record : recorder.entries) {
    // Stops at the selecting entry. If none selected, the loop runs to the end and explains each
    // recorded entry, which is the useful answer when the stable version was chosen.
    if (record.selected) break;
    a.earlier.push_back({entryRef(record.index), record.agentVersion, whyNot(list[record.index], record)});
  }
  return a;
}

void printText(std::ostream& out, const WhatIf& q, const Answer& a) {
  const TargetDecision& d = a.decision;
  out << fmt::format("instance      {}\n", q.who.instance);
  out << fmt::format("platform      {} {} (general version {}, {} packages){}\n", q.osName, q.osVersionText,
                     a.platform.osVersion, a.platform.packageExtension,
                     q.who.realmKey.empty() ? ", no realm" : ", realm " + q.who.realmKey);
  out << fmt::format("rollout list  {}\n", d.rolloutKey.empty() ? "(none)" : d.rolloutKey);
  std::string selectedBy = "no entry: the stable version";
  if (a.selectedBy) selectedBy = a.selectedBy->text() + (a.why.empty() ? "" : ": " + a.why);
  out << fmt::format("selected by   {}\n", selectedBy);
  out << fmt::format("version       {}\n", d.version);
  out << fmt::format("bucket        {}\n", d.bucket);
  out << fmt::format("package       {}\n", d.packageName);
  out << fmt::format("fallback      {}\n", d.fallbackPackageName);
  // Empty without --explain, and also with it when the first entry already selected; the heading
  // is left out in both cases.
  if (a.earlier.empty()) return;
  out << "\nwhy earlier entries did not select it:\n";
  for (const EarlierEntry& e : a.earlier)
    out << fmt::format("  {}, version {}: {}\n", e.entry.text(), e.agentVersion, fmt::join(e.whyNot, "; "));
}

// A default-constructed JSON value is null, so an empty string is never printed as "".
nlohmann::ordered_json textOrNull(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s);
}

nlohmann::ordered_json entryJson(const EntryRef& e) {
  return {{"entry", e.number}, {"line", e.line > 0 ? nlohmann::ordered_json(e.line) : nlohmann::ordered_json()}};
}

// The same fields as the text; null where the text says "(none)", "no realm"
// or "the stable version".
void printAnswerJson(std::ostream& out, const WhatIf& q, const Answer& a) {
  const TargetDecision& d = a.decision;
  nlohmann::ordered_json j;
  j["instance"] = q.who.instance;
  j["platform"] = {{"os", q.osName},
                   {"osVersion", q.osVersionText},
                   {"generalVersion", a.platform.osVersion},
                   {"packageExtension", a.platform.packageExtension},
                   {"realm", textOrNull(q.who.realmKey)}};
  j["rolloutList"] = textOrNull(d.rolloutKey);
  // Set first so that the key is present even without a selecting entry; ordered_json also keeps
  // it at this position when it is overwritten.
  j["selectedBy"] = nullptr;
  if (a.selectedBy) {
    j["selectedBy"] = entryJson(*a.selectedBy);
    j["selectedBy"]["why"] = a.why;
  }
  j["version"] = d.version;
  j["bucket"] = d.bucket;
  j["package"] = d.packageName;
  j["fallback"] = d.fallbackPackageName;
  // Depends on the request and not on the content: with --explain the array is there even when
  // empty, whereas the text drops its heading.
  if (q.explain) {
    j["earlierEntries"] = nlohmann::ordered_json::array();
    for (const EarlierEntry& e : a.earlier) {
      auto entry = entryJson(e.entry);
      entry["version"] = e.agentVersion;
      entry["whyNot"] = e.whyNot;
      j["earlierEntries"].push_back(std::move(entry));
    }
  }
  printJson(out, j);
}

}  // namespace

base::Result<void> printWhatIf(std::ostream& out, const Document& doc, const WhatIf& q, bool json) {
  // The answer is complete before anything is printed, so a failure leaves out untouched.
  auto a = answer(doc, q);
  if (!a) return base::Fail(a.error());
  if (json)
    printAnswerJson(out, q, *a);
  else
    printText(out, q, *a);
  return {};
}

}  // namespace telvar::rollout
