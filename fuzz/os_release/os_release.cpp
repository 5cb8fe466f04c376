// The system's release files: os-release (NAME= and VERSION= lines) and the
// centos-release text, each read from a file as the plugin reads them.
#include <cstdint>

#include "agent/common/osinfo/osinfo.h"
#include "fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::fuzzing::MemoryFile file;
  const std::string& path = file.Hold(data, size);
  (void)telvar::osinfo::parseLinuxReleaseFile(path);
  (void)telvar::osinfo::parseCentOsReleaseFile(path);
  return 0;
}
