// The instance and identity metadata documents, each decoded into a fresh
// record and then merged into one that already holds a document.
#include <cstdint>
#include <string_view>

#include "agent/qelm/instancemetadata/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  telvar::instancemetadata::InstanceMetadata instance;
  telvar::instancemetadata::IdentityMetadata identity;
  (void)telvar::instancemetadata::DecodeInto(document, instance);
  (void)telvar::instancemetadata::DecodeInto(document, identity);
  (void)telvar::instancemetadata::DecodeInto(document, instance);
  (void)telvar::instancemetadata::DecodeInto(document, identity);
  return 0;
}
