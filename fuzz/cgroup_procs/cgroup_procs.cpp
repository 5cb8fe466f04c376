// A control group's "cgroup.procs" file: process ids, one per line, read as
// the stop ladder reads them before signalling each.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/common/base/io.h"
#include "plugins/telvar/service_unix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto listing = std::make_unique<telvar::base::StringReader>(std::string(reinterpret_cast<const char*>(data), size));
  (void)telvar::forEachListedProcess(std::move(listing), [](int) {});
  return 0;
}
