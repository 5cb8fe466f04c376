// The system's release files: os-release (NAME= and VERSION= lines) and the
// centos-release text, each read from a file as the plugin reads them.
#include <cstdint>
#include <string_view>

#include "agent/common/osinfo/osinfo.h"
#include "tests/support/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::testsupport::MemoryFileSystem files;
  const std::string path = files.Put("/etc/os-release", std::string_view(reinterpret_cast<const char*>(data), size));
  (void)telvar::osinfo::parseLinuxReleaseFile(files, path);
  (void)telvar::osinfo::parseCentOsReleaseFile(files, path);
  return 0;
}
