#include "agent/common/configutil/flags.h"

namespace configutil {
namespace {
CommandLine& flags() {
  static CommandLine f;
  return f;
}
}  // namespace

const CommandLine& Flags() { return flags(); }
void SetFlags(const CommandLine& f) { flags() = f; }

}  // namespace configutil
