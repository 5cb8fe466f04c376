// The credential interfaces every cloud client is built from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "agent/common/base/error.h"

namespace common {

// An RSA private key held by OpenSSL.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual base::Result<PrivateKey> PrivateRSAKey() = 0;
  virtual base::Result<std::string> KeyID() = 0;
};

struct AuthConfig {
  // "instance_principal", "instance_principle_delegation_token",
  // "user_principal" or "unknown_auth_type".
  std::string AuthType;
  bool IsFromConfigFile = false;
  std::optional<std::string> OboToken;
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

}  // namespace common
