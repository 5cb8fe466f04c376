// PEM private keys, plain and encrypted: without a pass phrase, with the
// seeds' pass phrase and with an empty one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudclient/common/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  (void)telvar::cloudclient::PrivateKeyFromBytes(pem, std::nullopt);
  (void)telvar::cloudclient::PrivateKeyFromBytes(pem, std::string("fuzz-passphrase"));
  (void)telvar::cloudclient::PrivateKeyFromBytes(pem, std::string());
  return 0;
}
