#include "plugins/telvar/plugin_main.h"

#include <iostream>

#include "agent/common/base/text.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/control/control.h"
#include "agent/common/ensurefips/ensurefips.h"
#include "agent/common/logger/discard_writer.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/agent.h"
#include "plugins/telvar/connection.h"
#include "plugins/telvar/flag.h"
#include "plugins/telvar/plan.h"
#include "plugins/telvar/plugin.h"

namespace telvar {

std::string logFilePath(const Config& config) {
  auto it = config.logDir.find("linux");
  std::string dir = it == config.logDir.end() ? "" : it->second;
  return base::JoinPath({dir, "telvar.log"});
}

void initLogger(const Config& config, const base::Env& env) {
  logger::SetDebug(configutil::Flags().debug);
  std::string path = logFilePath(config);
  logger::SetupLogger(path, *env.clock);
  // The FIPS guard runs once the log file is in place; it may end the process.
  ensurefips::Compliant(env.paths);
  LOGF("Initialized logger to path {}", path);
}

// -cli -plan: the report goes to standard output; the pass's own log lines
// go to standard error with -debug and nowhere otherwise, so the plan leaves
// the log file alone.
[[noreturn]] void planMain(const Config& config, const base::Env& env) {
  logger::SetDebug(configutil::Flags().debug);
  if (!configutil::Flags().debug) {
    logger::SetFileWriter(std::make_shared<logger::DiscardWriter>());
    logger::SetSink(logger::Sink::File);
  }
  ensurefips::Compliant(env.paths);
  int status = runPlan(config, env, std::cout);
  std::cout.flush();
  control::ExitProcess(status);
}

int PluginMain(int argc, char** argv) {
  parseFlags(argc, argv);
  // The one set of seams of the process: every part below is built on it.
  const base::Env env = base::SystemEnv();
  const Config& config = GetConfig(env);
  if (configutil::Flags().plan) {
    if (!configutil::Flags().cli) {
      std::cerr << "flag -plan needs -cli\n";
      control::ExitProcess(2);
    }
    planMain(config, env);
  }
  initLogger(config, env);

  StatusFields& status = processStatus();
  auto controller = newAgent(config, env, status);
  if (!controller) {
    LOGF("failed to initialized agent, err: [{}]", controller.error());
    control::ExitProcess(0);
  }
  LOGF("agent is initialized with config {}", config);
  // The controller and the plugin object live until the process ends; passes
  // in background tasks hold on to them.
  agent* a = controller->release();
  TelvarPlugin* plugin = NewTelvarPlugin(*a, status).release();
  if (configutil::Flags().cli) {
    initAsExecutable(*plugin);
  } else {
    initConnection(*plugin, env);
  }
  // Background passes may still run: end without tearing down globals.
  control::ExitProcess(0);
}

}  // namespace telvar
