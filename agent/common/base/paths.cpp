/*
 * Searches the running system for programs and files by testing candidates in order. DefaultPaths
 * applies that search to the sudo and rpm entries and keeps the result for the life of the
 * process.
 */
#include "agent/common/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/base/text.h"

namespace telvar::base {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // The file type matters because a folder with search permission passes access(X_OK) too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const std::vector<std::string> kProgramDirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

std::string FindProgram(const std::string& program, const std::vector<std::string>& dirs) {
  if (isExecutableFile(program)) return program;
  std::string_view name = BaseName(program);
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return program;
}

std::string FirstFile(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
  }
  return "";
}

Paths WithProgramsFound(Paths paths, const std::vector<std::string>& dirs) {
  for (std::string* program : {&paths.sudo, &paths.rpm}) {
    *program = FindProgram(*program, dirs);
  }
  return paths;
}

const Paths& DefaultPaths() {
  // Searched once, on the first call; a program installed or moved later isn't noticed until a
  // restart.
  static const Paths paths = WithProgramsFound(Paths{}, kProgramDirs);
  return paths;
}

}  // namespace telvar::base
