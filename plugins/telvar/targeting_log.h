// The pass's log of a targeting decision: every step as one line of the
// standard log.
#pragma once

#include <map>
#include <string>

#include "plugins/telvar/targeting.h"

namespace telvar {

// Has no fields, so one object can serve several decisions in turn. The choice of list, the entry
// being examined and the result of a tag's restriction are not overridden and leave no line. A
// callback added to TargetingTrace likewise stays silent in the log until it is overridden here.
class TargetingLog : public TargetingTrace {
 public:
  void decisionStarted() override;
  void osNotDefined(const base::Error& error) override;
  void identifiersMatchStarted(const InstanceIdentity& who) override;
  void identifierListStarted(QrnKind kind, const std::string& qrn) override;
  void identifierCompared(QrnKind kind, const std::string& listed, bool equal) override;
  void identifierListFinished(QrnKind kind, const std::string& qrn, bool matched) override;
  void identifiersMatchFinished(bool matched) override;
  void tagsMatchStarted(const std::map<std::string, std::string>& tags) override;
  void tagTargetCompared(const FreeformTagInfo& target, const std::string* instanceValue, bool equal) override;
  void tagsMatchFinished(bool complied) override;
  void entrySelected(std::size_t index, const PostStableVersionInfo& entry) override;
  void stableVersionUsed(const std::string& version) override;
};

}  // namespace telvar
