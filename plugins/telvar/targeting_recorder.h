// A trace that keeps, for every rollout entry a decision examined, why it
// did or did not select the instance: the identifier list that named it, and
// each tag target with the instance's value and the restriction's outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/telvar/targeting.h"

namespace telvar {

struct TagTargetRecord {
  std::string key, expected;
  std::optional<std::string> instanceValue;  // empty when the instance does not carry the key
  bool equal = false;
  bool restricted = false;
  std::optional<bool> restrictionComplied;  // set when a restricted target's tag matched
};

struct EntryRecord {
  std::size_t index = 0;
  std::string agentVersion;
  std::optional<QrnKind> matchedBy;  // the identifier list that selected the instance
  std::vector<TagTargetRecord> tagTargets;
  bool selected = false;
};

class TargetingRecorder : public TargetingTrace {
 public:
  std::optional<std::string> listKey;  // empty when no rollout list applies
  std::vector<EntryRecord> entries;
  std::optional<std::string> stableVersion;  // set when no entry selected
  std::optional<std::string> failure;

  void osNotDefined(const base::Error& error) override;
  void listChosen(std::string_view key, const std::vector<PostStableVersionInfo>* list) override;
  void entryExamined(std::size_t index, const PostStableVersionInfo& entry) override;
  void identifierListFinished(QrnKind kind, const std::string& qrn, bool matched) override;
  void tagsMatchStarted(const std::map<std::string, std::string>& tags) override;
  void tagTargetCompared(const FreeformTagInfo& target, const std::string* instanceValue, bool equal) override;
  void qrnRestrictionResult(const FreeformTagInfo& target, bool complied) override;
  void entrySelected(std::size_t index, const PostStableVersionInfo& entry) override;
  void stableVersionUsed(const std::string& version) override;

 private:
  bool inTags_ = false;  // identifier lists now belong to a tag target's restriction
};

}  // namespace telvar
