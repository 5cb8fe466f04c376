// The cloud configuration file: profile sections of key=value lines, read
// for the default profile and for a named one.
#include <cstdint>
#include <string>

#include "cloudclient/common/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  (void)telvar::cloudclient::ParseConfigFile(content, "DEFAULT");
  (void)telvar::cloudclient::ParseConfigFile(content, "PROFILE");
  return 0;
}
