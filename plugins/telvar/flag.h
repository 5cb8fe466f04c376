// The command line: one or two dashes, -name=value or -name value for text
// flags, bare / =true / =false for booleans; parsing stops at the first
// argument that is not a flag.
#pragma once

#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/configutil/flags.h"

namespace telvar {

struct FlagParse {
  configutil::CommandLine flags;
  bool help = false;                 // -h or -help: print usage, exit 0
  std::optional<std::string> error;  // bad flag or value: print it and usage, exit 2
};

// Parses the arguments after the program name without side effects.
FlagParse parseFlagArgs(const std::vector<std::string>& args);

// The usage list: every flag with its type, help text and default.
std::string flagUsage(const std::string& program);

// Parses argv into the process-wide settings; a help request or a bad flag
// prints to standard error and ends the process (0 or 2).
void parseFlags(int argc, char** argv);

}  // namespace telvar
