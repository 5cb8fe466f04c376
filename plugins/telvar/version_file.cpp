/*
 * Decides whether to install by comparing the version recorded in a file with a target, and
 * rewrites that file after a new version is in place. Both methods report file errors through the
 * log instead of returning them.
 */
#include "plugins/telvar/version_file.h"

#include "agent/common/logger/logger.h"
#include "plugins/telvar/semver.h"

namespace telvar {

bool VersionFile::isTelvarAgentOutdated(const std::string& targetVersion) const {
  auto content = files_.ReadFile(path_);
  if (!content) {
    if (content.error().IsNotExist()) {
      LOGF("no Telvar agent is installed");
    } else {
      LOGF("failed to read version file {}, err: [{}]", path_, content.error());
    }
    // Returned before the target is checked, so with no readable file even an invalid target
    // counts as an upgrade.
    return true;
  }
  LOGF("the current Telvar agent version is {}", *content);
  // The file is compared as written: a line end or blank makes it invalid,
  // and so older than any valid target.
  std::string current = "v" + *content;
  std::string wanted = "v" + targetVersion;
  if (!semver::IsValid(wanted)) {
    LOGF("Invalid version found in version info file");
    LOGF("Skipping upgrade");
    return false;
  }
  // Semantic version order, not text order: 1.9.0 is older than 1.10.0, 1.2 equals 1.2.0, and
  // build metadata is ignored, so 1.2.3+b1 equals 1.2.3+b2.
  int order = semver::Compare(current, wanted);
  if (order == 0) {
    LOGF("the current Telvar agent version {} is the same as remote Telvar agent version {}", *content, targetVersion);
    return false;
  }
  if (order > 0) {
    LOGF("the current Telvar agent version {} is greater than remote Telvar agent version {}", *content, targetVersion);
    LOGF("Skipping installation");
    return false;
  }
  LOGF("the current Telvar agent version is different from remote Telvar agent version {}", targetVersion);
  return true;
}

void VersionFile::updateVersionFile(const std::string& version) const {
  LOGF("write new Telvar agent version number {} into file {}", version, path_);
  auto written = files_.WriteFile(path_, version, 0644);
  if (!written) {
    LOGF("failed to write new Telvar agent version {} into file {}, err: [{}]", version, path_, written.error());
  }
}

}  // namespace telvar
