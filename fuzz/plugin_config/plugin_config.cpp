// The plugin's own configuration file, found and decoded as the plugin does,
// then its two duration texts read with their defaults and the record printed.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "plugins/telvar/config.h"
#include "tests/support/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::testsupport::MemoryFileSystem files;
  const std::string path = files.Put("/etc/config.yml", std::string_view(reinterpret_cast<const char*>(data), size));
  auto config = telvar::searchConfig(files, {path});
  if (!config) return 0;
  (void)telvar::GetIntervalOrDefault("DownloadInitialDelay", config->downloadInitialDelay, 10);
  (void)telvar::GetIntervalOrDefault("DownloadJitter", config->downloadJitter, 10);
  (void)fmt::format("{}", *config);
  return 0;
}
