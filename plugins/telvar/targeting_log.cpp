/*
 * Turns the callbacks of a targeting decision into log lines, one for each callback handled here
 * except tagTargetCompared, which writes two. Nothing is kept between calls, so the order of the
 * lines is the order in which decideTarget and its helpers report their steps.
 */
#include "plugins/telvar/targeting_log.h"

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"

namespace telvar {

void TargetingLog::decisionStarted() { LOGF("start deciding remote Telvar agent version"); }

void TargetingLog::osNotDefined(const base::Error& error) { LOGF("{}", error); }

void TargetingLog::identifiersMatchStarted(const InstanceIdentity& who) {
  LOGF("start matching tenancy QRN {}, compartment QRN {}, instance QRN {} with target QRNs", who.tenancy,
       who.compartment, who.instance);
}

void TargetingLog::identifierListStarted(QrnKind, const std::string& qrn) {
  LOGF("start matching target QRN {} with destination QRNs", qrn);
}

// The result of the comparison is left out of the line; identifierListFinished tells whether the
// list matched.
void TargetingLog::identifierCompared(QrnKind, const std::string& listed, bool) {
  LOGF("destination QRN is {}", listed);
}

void TargetingLog::identifierListFinished(QrnKind, const std::string& qrn, bool matched) {
  if (matched) {
    LOGF("finish matching target QRN {} with destination QRN matched", qrn);
  } else {
    LOGF("finish matching target QRN {} without destination QRN matched", qrn);
  }
}

void TargetingLog::identifiersMatchFinished(bool matched) {
  if (matched) {
    LOGF("finish matching with match found");
  } else {
    LOGF("finish matching without match found");
  }
}

void TargetingLog::tagsMatchStarted(const std::map<std::string, std::string>& tags) {
  LOGF("start matching freeform tags {}", base::MapText(tags));
}

void TargetingLog::tagTargetCompared(const FreeformTagInfo& target, const std::string* instanceValue, bool equal) {
  LOGF("expected freeform tag has key {}, value {}, isQRNRestricted {}", target.tagKey, target.tagVal,
       target.isQRNRestricted);
  // A null pointer, meaning that the instance lacks the key, is shown as empty text. If the
  // expected value is empty too, the line says "not equal" with two empty values, which points to
  // a missing key.
  std::string_view value = instanceValue ? std::string_view(*instanceValue) : std::string_view();
  if (equal) {
    LOGF("for tag key {}, the instance tag val {} equals to the expected tag val {}", target.tagKey, value,
         target.tagVal);
  } else {
    LOGF("for tag key {}, the instance tag val {} not equal to the expected tag val {}", target.tagKey, value,
         target.tagVal);
  }
}

void TargetingLog::tagsMatchFinished(bool complied) {
  if (complied) {
    LOGF("freeform tag is complied");
  } else {
    LOGF("no freeform tag is complied");
  }
}

// Ends the log with the same wording as stableVersionUsed. A decision that finds its OS reports
// exactly one of the two, so the chosen version is logged once.
void TargetingLog::entrySelected(std::size_t, const PostStableVersionInfo& entry) {
  LOGF("finish deciding remote Telvar agent version to be {}", entry.agentVersion);
}

void TargetingLog::stableVersionUsed(const std::string& version) {
  LOGF("finish deciding remote Telvar agent version to be {}", version);
}

}  // namespace telvar
