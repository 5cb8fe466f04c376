// The credential interfaces every cloud client is built from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "agent/common/base/error.h"

namespace telvar::cloudclient {

// An RSA private key held by OpenSSL.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// A private key and the key id that names it, taken together for one
// signature.
struct SigningKey {
  PrivateKey key;
  std::string keyID;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual base::Result<PrivateKey> PrivateRSAKey() = 0;
  virtual base::Result<std::string> KeyID() = 0;
  // Key and key id from one snapshot. A provider whose key and id change
  // together (a renewed session) answers both from the same state, so that
  // a renewal between two questions cannot pair a key with another key's
  // id. The default asks the two questions in turn.
  virtual base::Result<SigningKey> KeyForSigning() {
    auto key = PrivateRSAKey();
    if (!key) return base::Fail(key.error());
    auto keyId = KeyID();
    if (!keyId) return base::Fail(keyId.error());
    return SigningKey{std::move(*key), std::move(*keyId)};
  }
};

struct AuthConfig {
  // "instance_principal", "instance_principle_delegation_token",
  // "user_principal" or "unknown_auth_type".
  std::string authType;
  bool isFromConfigFile = false;
  std::optional<std::string> oboToken;
};

class ConfigurationProvider : public KeyProvider {
 public:
  virtual base::Result<std::string> TenancyQRN() = 0;
  virtual base::Result<std::string> UserQRN() = 0;
  virtual base::Result<std::string> KeyFingerprint() = 0;
  virtual base::Result<std::string> Region() = 0;
  // Answers may come together with an error (see the providers); the error
  // wins when set.
  virtual base::Result<AuthConfig> AuthType() = 0;
};

}  // namespace telvar::cloudclient
