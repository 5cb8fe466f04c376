// The command line of telvar-rollout: a command, its positional arguments
// and its options (--name VALUE or --name=VALUE; flags bare).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::rollout {

struct Args {
  std::string command;  // "check", "whatif", "coverage", "diff", "help" or "version"
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;  // every value of each option given

  bool flag(const std::string& name) const { return options.contains(name); }
  // The last value of an option, or fallback.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  std::vector<std::string> values(const std::string& name) const;
};

// Parses the arguments after the program name and checks them against the
// command's options: unknown options, missing values, missing required
// options and a wrong number of positional arguments are errors.
base::Result<Args> parseArgs(const std::vector<std::string>& argv);

extern const char* const kUsage;

}  // namespace telvar::rollout
