/*
 * Keeps one process-wide CommandLine, created on first use, which SetFlags overwrites whole and
 * Flags exposes by reference.
 */
#include "agent/common/configutil/flags.h"

namespace telvar::configutil {
namespace {
CommandLine& flags() {
  static CommandLine f;
  return f;
}
}  // namespace

const CommandLine& Flags() { return flags(); }
void SetFlags(const CommandLine& f) { flags() = f; }

}  // namespace telvar::configutil
