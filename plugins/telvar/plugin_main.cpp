#include "plugins/telvar/plugin_main.h"

#include "agent/common/base/text.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/flag.h"

namespace telvar {

std::string logFilePath(const Config& config) {
  auto it = config.LogDir.find("linux");
  std::string dir = it == config.LogDir.end() ? "" : it->second;
  return base::JoinPath({dir, "telvar.log"});
}

void initLogger(const Config& config) {
  logger::SetDebug(configutil::Flags().debug);
  std::string path = logFilePath(config);
  logger::SetupLogger(path);
  LOGF("Initialized logger to path {}", path);
}

int PluginMain(int argc, char** argv) {
  parseFlags(argc, argv);
  const Config& config = GetConfig();
  initLogger(config);
  LOGF("agent is initialized with config {}", config);
  return 0;
}

}  // namespace telvar
