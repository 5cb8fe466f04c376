// A control group's "cgroup.procs" file: process ids, one per line, read as
// the stop ladder reads them before signalling each.
#include <fcntl.h>

#include <cstdint>

#include "fuzz/memory_file.h"
#include "plugins/telvar/service_unix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::fuzzing::MemoryFile file;
  int fd = ::open(file.Hold(data, size).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  (void)telvar::forEachListedProcess(fd, [](int) {});
  return 0;
}
