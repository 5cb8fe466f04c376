// The version file: the target version the plugin last installed, exactly as
// the rollout document named it. It records what the plugin installed, not
// what the package manager reports.
#pragma once

#include <string>

#include "agent/common/base/file_system.h"

namespace telvar {

class VersionFile {
 public:
  VersionFile(std::string path, base::FileSystem& files) : path_(std::move(path)), files_(files) {}

  const std::string& path() const { return path_; }

  // Whether the recorded version is older than target. Errs towards
  // installing (no file, unreadable, invalid content) except when the target
  // itself is no valid version: then an installed agent is left alone.
  bool isTelvarAgentOutdated(const std::string& targetVersion) const;

  // Writes version as the whole file (0644); a failure is only logged, so
  // the next pass finds the old content or none.
  void updateVersionFile(const std::string& version) const;

 private:
  std::string path_;
  base::FileSystem& files_;
};

}  // namespace telvar
