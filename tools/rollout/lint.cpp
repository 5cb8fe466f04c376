/*
 * Finds what the plugin would refuse, ignore or never act on in a rollout document. checkDocument
 * loads the document with a DecodeFindings observer, which reports problems as decoding meets
 * them, then searches the YAML tree for repeated keys and the decoded values for faults in each
 * OS, list and entry. Decoded values show what is wrong and YAML nodes show where, so the passes
 * carry both side by side. Findings gather in one vector with byte columns; the last steps turn
 * these into character columns and sort by position.
 */
#include "tools/rollout/lint.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/file_system.h"
#include "agent/common/base/text.h"
#include "plugins/telvar/package_family.h"
#include "plugins/telvar/semver.h"
#include "plugins/telvar/targeting.h"
#include "tools/rollout/lint_rules.h"
#include "tools/rollout/platform.h"
#include "tools/rollout/scalar_reading.h"

namespace telvar::rollout {
namespace {

// What the decoder itself says while it reads the document: the keys it
// ignores, the scalars it keeps as written, the values of the wrong type.
class DecodeFindings : public configutil::DecodeObserver {
 public:
  // Keeps a reference to the caller's vector, which must therefore outlive the observer. Findings
  // arrive in it while the document is still loading.
  explicit DecodeFindings(std::vector<Finding>& out) : out_(out) {}

  void IgnoredKey(const YAML::Node& key, std::string_view typeName) override {
    std::string_view record = typeName;
    // Cuts a qualified name down to the part after its last dot, so a.b.Record is reported as
    // Record; a name without a dot stays whole.
    if (auto dot = record.rfind('.'); dot != std::string_view::npos) record.remove_prefix(dot + 1);
    addFinding(out_, key, "ignored-key",
               fmt::format("{} is not a key of {}: the plugin ignores it", key.Scalar(), record));
  }

  void TextScalar(const YAML::Node& node) override {
    if (node.Tag() != "?") return;  // quoted or block scalars are text for every reader
    // A reading that agrees with the written text gives no finding. 1.10 does give one, because a
    // typing reader makes it the number 1.1 and loses the zero.
    auto typed = typedReadingThatDiffers(node.Scalar());
    if (!typed) return;
    addFinding(out_, node, "as-written",
               fmt::format("{} stays the text {} only because the plugin keeps scalars as written; {} reads the {} {}: "
                           "quote it",
                           node.Scalar(), node.Scalar(), typed->schema, typed->kind, typed->value));
  }

  void TypeError(const YAML::Node& node, const std::string& message) override {
    std::string text = message;
    if (text.starts_with("line ")) text.erase(0, text.find(": ") + 2);
    addFinding(out_, node, "type", text + ": the plugin refuses the whole document");
  }

 private:
  std::vector<Finding>& out_;
};

// Where a finding about a field points: its value, or its key when the value
// is empty (an empty value has no position of its own), or the record.
std::optional<YAML::Node> fieldAt(const std::optional<YAML::Node>& record, std::string_view key) {
  if (!record) return std::nullopt;
  auto value = lastValue(*record, key);
  if (value && !value->IsNull()) return value;
  // A key that is absent altogether falls back to the record, so a finding about a missing field
  // still points to where the field belongs.
  auto k = lastKey(*record, key);
  return k ? k : record;
}

// Lower-casing first lets FIPS, Fips and fips all match, anywhere in the text.
bool mentionsFips(std::string_view s) { return base::ToLower(s).find("fips") != std::string::npos; }

// Why the decision never looks a list key up, or none when it may: keys are
// "default" or a general OS version number as the plugin forms it for this
// OS from a reported version (digits, maybe a dot and more digits).
std::optional<std::string> keyNeverLookedUp(const std::string& os, const std::string& key) {
  // Has to come first, because the digits-only test below would turn "default" away.
  if (key == "default") return std::nullopt;
  // Judges the form alone: 8.0 fails on its dot and 08 on its leading zero, while a lone 0 passes.
  if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos || (key != "0" && key[0] == '0'))
    return "lists are keyed by the general OS version number (7, 8, 22) or \"default\"";
  // An OS the plugin does not run on has its own finding; its keys are judged by form alone.
  if (!supportedOSSpelling(os)) return std::nullopt;
  // Tries the key as if an instance had reported it as its version. A key that can be looked up
  // comes back unchanged; one that comes back as another number, or not at all, can never equal
  // what the plugin forms.
  auto formed = platformFor(os, key);
  if (!formed) return fmt::format("the plugin takes no general version number from it: {}", formed.error());
  if (formed->osVersion != key)
    return fmt::format("a {} version {} has the general version number {}", os, key, formed->osVersion);
  return std::nullopt;
}

// Bucket names are letters, digits, '-', '_' and '.'; the bucket is the prefix + "bucket".
bool isBucketText(const std::string& s) {
  // An empty text passes, so lintOS tests for an empty prefix before calling this. The spelt-out
  // ranges do not depend on the locale, and the bytes of non-ASCII characters fail them.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Reports a version as empty or as invalid, never as both, then looks for the FIPS name
// separately, so one version can give two findings. The document writes versions without the
// leading v that the semver check expects, hence the added one.
void lintVersion(std::vector<Finding>& out, const std::optional<YAML::Node>& at, const std::string& field,
                 const std::string& version) {
  if (version.empty()) {
    addFinding(out, at, "version",
               fmt::format("{} is empty: its instances get the package name with no version", field));
  } else if (!semver::IsValid("v" + version)) {
    addFinding(out, at, "version",
               fmt::format("{} {:?} is not a valid version: an installed agent is never moved to it, only instances "
                           "without an agent install it",
                           field, version));
  }
  // For 1.2.3-fips the message names 1.2.3 as the release it sorts below; a text with neither -
  // nor + is quoted whole.
  if (mentionsFips(version))
    addFinding(out, at, "fips-variant",
               fmt::format("{} {:?} names the FIPS variant: the variant comes from the instance's realm, and this "
                           "version sorts below {} as a pre-release",
                           field, version, version.substr(0, version.find_first_of("-+"))));
}

// Looks for empty identifiers both in an entry's own targets and in a tag target's restriction.
// info may be none: the decoded lists are still checked, but the findings then have no node to
// point at.
void lintIdentifiers(std::vector<Finding>& out, const std::optional<YAML::Node>& info, const TargetQRNInfo& ids) {
  // The names serve as YAML keys as well as message text, so they must match the document's
  // spelling. The pointers spare copying the lists and stay valid while ids does.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"tenancyQRNList", &ids.tenancyQRNList},
      {"compartmentQRNList", &ids.compartmentQRNList},
      {"instanceQRNList", &ids.instanceQRNList}};
  for (const auto& [name, list] : lists) {
    auto listNode = info ? lastValue(*info, name) : std::nullopt;
    // Decoded element i and YAML item i are taken to be the same identifier; when the item is not
    // found, the finding points at the whole list.
    for (size_t i = 0; i < list->size(); i++)
      if ((*list)[i].empty())
        addFinding(
            out, item(listNode, i) ? item(listNode, i) : listNode, "empty-id",
            fmt::format("empty identifier in {}: it selects only instances whose metadata lacks the identifier", name));
  }
}

// Checks one entry by itself: its version, its own identifiers, then each tag target with its
// restriction. Nothing here compares it with other entries; lintOS hands the list as a whole to
// lintSelection for that.
void lintEntry(std::vector<Finding>& out, const std::optional<YAML::Node>& node, const PostStableVersionInfo& entry) {
  lintVersion(out, fieldAt(node, "agentVersion"), "agentVersion", entry.agentVersion);
  lintIdentifiers(out, node ? lastValue(*node, "targetQRNInfo") : std::nullopt, entry.targetQRNInfo);
  auto tagList = node ? lastValue(*node, "freeformTagInfoList") : std::nullopt;
  for (size_t t = 0; t < entry.freeformTagInfoList.size(); t++) {
    const FreeformTagInfo& tag = entry.freeformTagInfoList[t];
    auto tagNode = item(tagList, t);
    auto restriction = tagNode ? lastValue(*tagNode, "targetQRNInfo") : std::nullopt;
    lintIdentifiers(out, restriction, tag.targetQRNInfo);
    const TargetQRNInfo& r = tag.targetQRNInfo;
    // One identifier in any of the three lists is enough to pass. Empty lists on a target that is
    // not restricted are normal and give no finding.
    if (tag.isQRNRestricted && r.tenancyQRNList.empty() && r.compartmentQRNList.empty() && r.instanceQRNList.empty())
      addFinding(out, tagNode, "empty-restriction",
                 fmt::format("tag target {}={} is restricted to identifier lists that are all empty: it selects no "
                             "instance",
                             tag.tagKey, tag.tagVal));
  }
}

// Works from the outside in: OS name, prefix, stable version, then each rollout list and its
// entries. A bad name or list key does not stop the walk, so one run also shows the problems
// beneath it.
void lintOS(std::vector<Finding>& out, const Document& doc, const std::string& os, const VersionInfoOSSpecific& spec) {
  auto composite = lastValue(doc.root, "versionInfoComposite");
  auto node = osNode(doc, os);
  auto key = composite ? lastKey(*composite, os) : std::nullopt;
  // The cases exclude each other, so a name gets at most one finding here; the FIPS case comes
  // first because its reason is the more specific.
  if (mentionsFips(os)) {
    addFinding(out, key, "fips-variant",
               fmt::format("OS name {:?} names the FIPS variant: no instance reports it; the variant comes from the "
                           "instance's realm",
                           os));
  } else if (auto spelt = supportedOSSpelling(os); !spelt) {
    addFinding(
        out, key, "unknown-os",
        fmt::format("OS name {:?} is not an operating system the plugin runs on: no instance reads this entry", os));
  } else if (*spelt != os) {
    // The plugin runs on such a system, but looks its reported name up in
    // the document exactly as spelt.
    addFinding(out, key, "unknown-os",
               fmt::format("OS name {:?} is not spelt as instances report it: an instance reporting {} looks up {:?} "
                           "exactly and never reads this entry",
                           os, *spelt, *spelt));
  }

  auto prefix = fieldAt(node, "prefix");
  if (spec.prefix.empty()) {
    addFinding(out, prefix, "prefix",
               "prefix is empty: the package bucket is \"bucket\" and package names start with the OS version");
  } else if (!isBucketText(spec.prefix)) {
    addFinding(out, prefix, "prefix",
               fmt::format("prefix {:?} holds characters a bucket name cannot ({:?}): only letters, digits, '-', '_' "
                           "and '.'",
                           spec.prefix, spec.prefix + "bucket"));
  }
  // Separate from the tests above, since a prefix such as vx-fips- is neither empty nor outside
  // the bucket characters and would pass them.
  if (mentionsFips(spec.prefix))
    addFinding(out, prefix, "fips-variant",
               fmt::format("prefix {:?} names the FIPS variant: instances outside FIPS realms get it too, and FIPS "
                           "realms get \"-fips\" twice",
                           spec.prefix));

  lintVersion(out, fieldAt(node, "stableVersion"), "stableVersion", spec.stableVersion);

  auto lists = node ? lastValue(*node, "postStableVersionComposite") : std::nullopt;
  for (const auto& [listKey, list] : spec.postStableVersionComposite) {
    auto keyNode = lists ? lastKey(*lists, listKey) : std::nullopt;
    // A key such as 8-fips would fail the digits test in keyNeverLookedUp too; testing for FIPS
    // first gives the reason that fits. The realm test catches realm keys that do not contain the
    // word.
    if (mentionsFips(listKey) || isFipsRealm(listKey)) {
      addFinding(out, keyNode, "fips-variant",
                 fmt::format("rollout list {:?} is never consulted: lists are keyed by the general OS version number; "
                             "the FIPS variant comes from the instance's realm",
                             listKey));
    } else if (auto why = keyNeverLookedUp(os, listKey)) {
      addFinding(out, keyNode, "rollout-key", fmt::format("rollout list {:?} is never consulted: {}", listKey, *why));
    }
    auto listNode = rolloutListNode(doc, os, listKey);
    for (size_t i = 0; i < list.size(); i++) lintEntry(out, item(listNode, i), list[i]);
    // Gets the whole list in document order, because whether an entry can be reached depends on
    // the entries before it.
    lintSelection(doc, os, listKey, list, out);
  }
}

// Keys written twice in one mapping: decoding keeps the later one.
void lintDuplicateKeys(std::vector<Finding>& out, const YAML::Node& root) {
  // An explicit stack in place of recursion, so deep nesting does not use up the call stack. Nodes
  // come off it last first, out of document order, which the final sort in checkDocument puts
  // right.
  std::vector<YAML::Node> pending = {root};
  while (!pending.empty()) {
    YAML::Node node = pending.back();
    pending.pop_back();
    if (node.IsSequence()) {
      for (const auto& child : node) pending.push_back(child);
    } else if (node.IsMap()) {
      // A new map for each mapping, so the same key in two different mappings is no duplicate.
      // Keys compare by their text: 8 and "8" count as one key.
      std::map<std::string, YAML::Node> seen;
      for (const auto& kv : node) {
        // Pushed before the key is examined, so values under a key that is not a scalar are
        // searched as well.
        pending.push_back(kv.second);
        if (!kv.first.IsScalar()) continue;
        // emplace leaves the first key in place, so a key written three times gives two findings,
        // both naming the line of the first.
        auto [it, fresh] = seen.emplace(kv.first.Scalar(), kv.first);
        if (!fresh)
          addFinding(out, kv.first, "duplicate-key",
                     fmt::format("key {} is written twice (first at line {}): the plugin keeps only this one",
                                 kv.first.Scalar(), lineOf(it->second)));
      }
    }
  }
}

// yaml-cpp counts columns in bytes of UTF-8; findings count characters, as
// editors and review tools do.
void columnsInCharacters(const std::string& text, std::vector<Finding>& findings) {
  // Views into text, one per line without its newline, so line N of a finding is element N - 1.
  std::vector<std::string_view> lines;
  // After the last line start becomes size + 1, which ends the loop. A text that ends in a newline
  // gets a final empty line.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  for (Finding& f : findings) {
    // Findings without a position, or with a line past the end of the text, are left as they are.
    if (f.line < 1 || f.column < 1 || static_cast<size_t>(f.line) > lines.size()) continue;
    // Counts the characters that begin in the bytes before the column. In a line starting with é,
    // two bytes long, byte column 5 has four bytes but three characters before it and becomes
    // column 4. Running this twice would shift such columns again.
    std::string_view before = lines[f.line - 1].substr(0, f.column - 1);
    f.column = 1 + static_cast<int>(std::count_if(before.begin(), before.end(), [](char c) {
                 return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
               }));
  }
}

}  // namespace

// The catalogue of rules: an id, a short summary and an explanation with the remedy. Nothing ties
// the ids to the strings passed to addFinding at compile time, so a rule renamed here must be
// renamed there too. The table is built on the first call and lives as long as the program, so
// callers may keep the reference.
const std::vector<LintRule>& lintRules() {
  static const std::vector<LintRule> rules = {
      {"type", "a value of the wrong YAML type",
       "The plugin refuses the whole document when a value has the wrong YAML type (a list where a text belongs, "
       "say): every pass that reads it fails and installs nothing. Write the value with the type its key takes."},
      {"ignored-key", "a key that no record of the document takes",
       "The plugin's decoder ignores a key that no record takes (tenancys for tenancyQRNList), so what it was meant "
       "to say has no effect. Spell the key as the record names it, or remove it."},
      {"duplicate-key", "a key written twice in one mapping",
       "When a key is written twice in one mapping, the plugin keeps only the later one. Keep one of them."},
      {"as-written", "an unquoted scalar that a typing YAML reader would change",
       "The plugin keeps every scalar as written, but typing YAML readers (editors, generators, other checks) do "
       "not: 1.10 is the number 1.1, yes a boolean, 010 the number 8 or 10. Quote it, so every reader sees the same "
       "text."},
      {"unknown-os", "an OS name that no instance reports as written",
       "An instance looks its reported OS name up in the document exactly as spelt, so an entry under a name the "
       "plugin does not run on, or under another spelling of one it does (ubuntu, Centos Linux), is never read. "
       "Write the name as instances report it."},
      {"prefix", "an empty prefix, or one that a bucket name cannot hold",
       "The package bucket is the prefix followed by \"bucket\", and package names start with the prefix: an "
       "empty prefix gives the bucket \"bucket\", and a bucket name holds only letters, digits, '-', '_' and '.'."},
      {"version", "an empty version, or one the semantic-version rules call invalid",
       "An empty version gives its instances the package name with no version; an installed agent is never moved to "
       "an invalid version, only instances without an agent install it. Write a version such as 1.2.3."},
      {"rollout-key", "a rollout list key that the plugin never looks up",
       "Rollout lists are keyed by the general OS version number as the plugin forms it for the OS (7, 8, 22), or "
       "\"default\". Any other key (8.0, a number beyond the OS's range, for Windows one with a release year inside "
       "such as 12016) is never consulted."},
      {"fips-variant", "the FIPS variant written into the document",
       "The FIPS variant is not a key of the document: the plugin adds -fips to the package name when the "
       "instance's realm is a FIPS realm. An OS name or list key that names it (8-fips, a realm key such as qx2) "
       "matches nothing and is never consulted; a prefix or version that carries it gives every realm the FIPS "
       "name, and FIPS realms get it twice."},
      {"unreachable", "an entry that no instance can reach",
       "The entry names nothing that can match, or earlier entries of its list already select every identity it "
       "names, so no instance ever gets its version. Remove it, or move it before the entries that take its "
       "instances."},
      {"duplicate-id", "an identifier listed twice, or a selector an earlier entry already takes",
       "An identifier listed twice in one list, or an identifier or tag target that an earlier entry already "
       "selects by, never selects an instance here. Remove it."},
      {"empty-restriction", "a restricted tag target whose identifier lists are all empty",
       "A tag target with isQRNRestricted selects only instances that its identifier lists name; with every list "
       "empty it selects nothing. Name the identifiers, or drop isQRNRestricted."},
      {"empty-id", "an empty identifier",
       "An empty identifier selects only instances whose metadata lacks that identifier. Write the identifier, or "
       "remove the empty one."},
      {"no-os", "a document without versionInfoComposite",
       "Without versionInfoComposite the document decides nothing: the plugin goes on deciding from the previous "
       "document. Publish the document that holds the decisions."},
  };
  return rules;
}

void addFinding(std::vector<Finding>& out, const std::optional<YAML::Node>& at, std::string rule, std::string message) {
  // The column stored here still counts bytes; columnsInCharacters converts it once the passes are
  // done.
  out.push_back({lineOf(at), columnOf(at), std::move(rule), std::move(message)});
}

base::Result<std::vector<Finding>> checkDocument(const std::string& path) {
  std::vector<Finding> findings;
  DecodeFindings observer(findings);
  auto doc = loadDocument(path, &observer);
  // A document that cannot be loaded gives just the error; findings the observer has gathered by
  // then are dropped with the vector.
  if (!doc) return base::Fail(doc.error());
  lintDuplicateKeys(findings, doc->root);
  if (!lastValue(doc->root, "versionInfoComposite"))
    addFinding(findings, doc->root, "no-os",
               "the document has no versionInfoComposite: the plugin keeps deciding from the previous document");
  for (const auto& [os, spec] : doc->info.versionInfoComposite) lintOS(findings, *doc, os, spec);
  // Reads the file again, because the column count needs the raw text. If that fails, the findings
  // are still returned, with their columns in bytes.
  if (auto text = base::SystemFileSystem().ReadFile(path)) columnsInCharacters(*text, findings);
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  return findings;
}

std::string findingText(const std::string& path, const Finding& f) {
  std::string where = path;
  if (f.line > 0) where += fmt::format(":{}", f.line);
  if (f.line > 0 && f.column > 0) where += fmt::format(":{}", f.column);
  return fmt::format("{}: {}: {}", where, f.rule, f.message);
}

}  // namespace telvar::rollout
