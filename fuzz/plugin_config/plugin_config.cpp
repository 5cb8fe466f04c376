// The plugin's own configuration file, found and decoded as the plugin does,
// then its two duration texts read with their defaults and the record printed.
#include <cstdint>

#include <fmt/format.h>

#include "fuzz/memory_file.h"
#include "plugins/telvar/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::fuzzing::MemoryFile file;
  auto config = telvar::searchConfig({file.Hold(data, size)});
  if (!config) return 0;
  (void)telvar::GetIntervalOrDefault("DownloadInitialDelay", config->downloadInitialDelay, 10);
  (void)telvar::GetIntervalOrDefault("DownloadJitter", config->downloadJitter, 10);
  (void)fmt::format("{}", *config);
  return 0;
}
