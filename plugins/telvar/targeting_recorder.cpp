/*
 * Builds a readable account of one decision from its callbacks. Each examined entry appends a
 * record, and later callbacks fill in the newest record or its newest tag target, so the order of
 * calls is what ties a result to its entry. Nothing here clears the records, so a second decision
 * would add to the first one's.
 */
#include "plugins/telvar/targeting_recorder.h"

namespace telvar {

void TargetingRecorder::osNotDefined(const base::Error& error) { failure = error.message(); }

void TargetingRecorder::listChosen(std::string_view key, const std::vector<PostStableVersionInfo>* list) {
  if (list) listKey = std::string(key);
}

void TargetingRecorder::entryExamined(std::size_t index, const PostStableVersionInfo& entry) {
  EntryRecord record;
  record.index = index;
  record.agentVersion = entry.agentVersion;
  entries.push_back(std::move(record));
  inTags_ = false;
}

void TargetingRecorder::identifierListFinished(QrnKind kind, const std::string&, bool matched) {
  // A restriction's lists arrive through this same call after tagsMatchStarted; without the flag,
  // their match would be stored as the entry's own.
  if (matched && !inTags_ && !entries.empty()) entries.back().matchedBy = kind;
}

void TargetingRecorder::tagsMatchStarted(const std::map<std::string, std::string>&) { inTags_ = true; }

void TargetingRecorder::tagTargetCompared(const FreeformTagInfo& target, const std::string* instanceValue, bool equal) {
  if (entries.empty()) return;
  TagTargetRecord record;
  record.key = target.tagKey;
  record.expected = target.tagVal;
  // Null stays an empty optional, distinct from a tag carried with the value "".
  if (instanceValue) record.instanceValue = *instanceValue;
  record.equal = equal;
  record.restricted = target.isQRNRestricted;
  entries.back().tagTargets.push_back(std::move(record));
}

void TargetingRecorder::qrnRestrictionResult(const FreeformTagInfo&, bool complied) {
  if (!entries.empty() && !entries.back().tagTargets.empty()) {
    entries.back().tagTargets.back().restrictionComplied = complied;
  }
}

void TargetingRecorder::entrySelected(std::size_t, const PostStableVersionInfo&) {
  if (!entries.empty()) entries.back().selected = true;
}

void TargetingRecorder::stableVersionUsed(const std::string& version) { stableVersion = version; }

}  // namespace telvar
