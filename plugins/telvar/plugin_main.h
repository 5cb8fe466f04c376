// The process entry: flags, configuration, logging, controller, plugin
// object, then plugin protocol or CLI mode.
#pragma once

#include <string>

#include "agent/common/base/clock.h"
#include "plugins/telvar/config.h"

namespace telvar {

// Joins the "linux" entry of logDir with "telvar.log" and sets up logging there.
void initLogger(const Config& config, base::Clock& clock);
// The log file path initLogger uses.
std::string logFilePath(const Config& config);

int PluginMain(int argc, char** argv);

}  // namespace telvar
