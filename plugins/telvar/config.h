// The plugin configuration record and its search over the candidate files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/duration.h"
#include "agent/common/base/env.h"
#include "agent/common/base/file_system.h"
#include "agent/common/base/paths.h"
#include "agent/common/base/text.h"

namespace telvar {

struct Config {
  std::map<std::string, std::string> logDir;  // log directory per OS name; only "linux" is read
  std::string downloadInitialDelay;           // duration text
  std::string downloadJitter;                 // duration text
};

// The candidate files in search order: -agent-config, the system file,
// config.yml in the working directory, config.yml beside the executable.
std::vector<std::string> configCandidates(const std::string& agentConfig, const base::Paths& paths);

// Decodes the candidates in order into one record and stops at the first that
// loads. On failure: the error of the last candidate.
base::Result<Config> searchConfig(base::FileSystem& files, const std::vector<std::string>& candidates);

// The process-wide record. The first call searches the candidates for the
// -agent-config flag and env's paths in env's file system (once, even when
// several threads call it first together); when none loads it logs
// "failed to read any config file from provided config locations: [...]",
// writes the last error to standard error and exits with status 2.
const Config& GetConfig(const base::Env& env);

// value parsed as a duration text; on failure (an empty text too) a debug line
// names the option and the default, and defaultSeconds is returned.
base::Duration GetIntervalOrDefault(const std::string& name, const std::string& value, int defaultSeconds);

}  // namespace telvar

// "{map[linux:/var/log] 10s 5s}": the fields in order, in braces.
template <>
struct fmt::formatter<telvar::Config> : fmt::formatter<std::string_view> {
  auto format(const telvar::Config& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{{} {} {}}}", telvar::base::MapText(c.logDir), c.downloadInitialDelay, c.downloadJitter), ctx);
  }
};
