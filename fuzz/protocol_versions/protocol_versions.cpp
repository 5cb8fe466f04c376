// PLUGIN_PROTOCOL_VERSIONS and the handshake cookie as the host passes them
// in the environment (texts without NUL).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/shared/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> complaints;
  if (telvar::shared::NegotiateVersion(text.c_str(), 2, complaints) != 2) std::abort();
  (void)telvar::shared::CookieMatches(text.c_str(), "A4F2C0D8-3B6E-4C91-8E57-1D9B2F6A0C33");
  return 0;
}
