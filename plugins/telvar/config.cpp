/*
 * Finds the plugin's settings file, decodes it and turns duration texts into durations.
 * configCandidates fixes the search order, searchConfig tries the paths in turn, and GetConfig
 * runs the two once per process and keeps the result in a static record. Durations stay as text in
 * that record; GetIntervalOrDefault parses such a text separately, so a malformed one gives a
 * default instead of failing the load.
 */
#include "plugins/telvar/config.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/common/base/text.h"
#include "agent/common/configutil/configutil.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"

namespace telvar {

// Found by the configutil decoder through argument-dependent lookup.
void decodeYaml(configutil::Decoder& d, const YAML::Node& node, Config& out) {
  d.Record(node, "telvar.Config", [&](const std::string& key, const YAML::Node& value) {
    if (key == "logDir") d.TextMap(value, out.logDir);
    if (key == "downloadInitialDelay") d.Text(value, out.downloadInitialDelay);
    if (key == "downloadJitter") d.Text(value, out.downloadJitter);
  });
}

std::vector<std::string> configCandidates(const std::string& agentConfig, const base::Paths& paths) {
  std::vector<std::string> out;
  if (!agentConfig.empty()) out.push_back(agentConfig);
  out.push_back(paths.configFile);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) != nullptr) out.push_back(base::JoinPath({cwd, "config.yml"}));
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    // Keep the slash, so an executable in "/" gives "/config.yml".
    std::string dir = path.substr(0, path.rfind('/') + 1);
    out.push_back(base::JoinPath({dir, "config.yml"}));
  }
  return out;
}

base::Result<Config> searchConfig(base::FileSystem& files, const std::vector<std::string>& candidates) {
  // One record is shared by the attempts, so fields decoded from a candidate that then fails
  // survive unless a later one sets them again.
  Config config;
  std::optional<base::Error> last;
  for (const auto& path : candidates) {
    auto loaded = configutil::loadConfig(files, path, config);
    if (loaded) return config;
    last = loaded.error();
  }
  return base::Fail(last.value_or(base::Error("no configuration candidates")));
}

const Config& GetConfig(const base::Env& env) {
  static Config config;
  static std::once_flag once;
  // Only the env of the first call is used; later calls get the same record whatever they pass.
  std::call_once(once, [&env] {
    auto candidates = configCandidates(configutil::Flags().agentConfig, env.paths);
    auto found = searchConfig(*env.files, candidates);
    if (!found) {
      LOGF("failed to read any config file from provided config locations: {}\n", base::ListText(candidates));
      std::string text = found.error().message() + "\n";
      (void)::write(2, text.data(), text.size());
      std::exit(2);
    }
    config = *found;
  });
  return config;
}

base::Duration GetIntervalOrDefault(const std::string& name, const std::string& value, int defaultSeconds) {
  auto parsed = base::ParseDuration(value);
  // The sign is not checked: "-1m" gives minus one minute, not the default.
  if (parsed) return *parsed;
  base::Duration d = std::chrono::seconds(defaultSeconds);
  DEBUGF("config option: {} using default duration {}, : {}", name, d, parsed.error());
  return d;
}

}  // namespace telvar
