// The command-line settings. Written once by the entry before any other
// module runs; read-only afterwards, so no locking.
#pragma once

#include <string>

namespace telvar::configutil {

struct CommandLine {
  bool cli = false;            // run in CLI mode instead of plugin mode
  bool debug = false;          // enable debug logging
  bool dev = false;            // development runs: default credential chain
  std::string qelmConfig;      // cloud configuration file instead of instance credentials
  std::string agentConfig;     // configuration file tried before all others
  std::string metadataConfig;  // local file holding the instance metadata document
  bool plan = false;           // with cli: report what one pass would do, change nothing
};

const CommandLine& Flags();
// The entry sets them after parsing; tests set them too.
void SetFlags(const CommandLine& flags);

}  // namespace telvar::configutil
