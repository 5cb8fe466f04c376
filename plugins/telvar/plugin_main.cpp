#include "plugins/telvar/plugin_main.h"

#include "agent/common/base/text.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/control/control.h"
#include "agent/common/ensurefips/ensurefips.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/connection.h"
#include "plugins/telvar/flag.h"
#include "plugins/telvar/plugin.h"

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
  // The FIPS guard runs once the log file is in place; it may end the process.
  ensurefips::Compliant();
  LOGF("Initialized logger to path {}", path);
}

int PluginMain(int argc, char** argv) {
  parseFlags(argc, argv);
  const Config& config = GetConfig();
  initLogger(config);

  auto controller = newAgent(config);
  if (!controller) {
    LOGF("failed to initialized agent, err: [{}]", controller.error());
    control::ExitProcess(0);
  }
  LOGF("agent is initialized with config {}", config);
  // The controller and the plugin object live until the process ends; passes
  // in background tasks hold on to them.
  agent* a = controller->release();
  TelvarPlugin* plugin = NewTelvarPlugin(*a).release();
  if (configutil::Flags().cli) {
    initAsExecutable(*plugin);
  } else {
    initConnection(*plugin);
  }
  // Background passes may still run: end without tearing down globals.
  control::ExitProcess(0);
}

}  // namespace telvar
