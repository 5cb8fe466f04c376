// Runs a program to its end for process-level tests: separate standard
// output and error, exit status, a bounded wait.
#pragma once

#include <string>
#include <vector>

namespace telvar::testsupport {

struct ChildResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The inherited environment as "NAME=value" entries, with env entries
// replacing or adding to it and unsetNames removed.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& unsetNames = {});

// argv[0] is the program path. env entries "NAME=value" replace or add to the
// inherited environment; "NAME=" with unsetNames removes. cwd empty: inherit.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& cwd = "", int timeoutSeconds = 30,
                     const std::vector<std::string>& unsetNames = {});

}  // namespace telvar::testsupport
