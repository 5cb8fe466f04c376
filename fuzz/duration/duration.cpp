// Duration texts (configuration values); a parsed duration must print as a
// text that parses back to the same duration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/common/base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = telvar::base::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto again = telvar::base::ParseDuration(telvar::base::FormatDuration(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
