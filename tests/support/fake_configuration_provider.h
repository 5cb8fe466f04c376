// A configuration provider that answers from its fields: by default a user's
// credentials from a configuration file, without a key. Tests set what they
// need and make single answers fail.
#pragma once

#include <optional>
#include <string>

#include "agent/common/base/error.h"
#include "cloudclient/common/configuration.h"

namespace telvar::testsupport {

class FakeConfigurationProvider : public cloudclient::ConfigurationProvider {
 public:
  cloudclient::PrivateKey key;  // none: PrivateRSAKey fails
  std::string keyId = "qrn.tenancy.qx1..aaa/qrn.user.qx1..bbb/aa:bb";
  std::string tenancy = "qrn.tenancy.qx1..aaa";
  std::string user = "qrn.user.qx1..bbb";
  std::string fingerprint = "aa:bb";
  std::string region = "us-harbor-1";
  cloudclient::AuthConfig auth{"user_principal", true, std::nullopt};
  std::optional<base::Error> keyError;
  std::optional<base::Error> tenancyError;
  std::optional<base::Error> regionError;

  base::Result<cloudclient::PrivateKey> PrivateRSAKey() override {
    if (keyError) return base::Fail(*keyError);
    if (!key) return base::Fail("no key in this fake");
    return key;
  }
  base::Result<std::string> KeyID() override { return keyId; }
  base::Result<std::string> TenancyQRN() override {
    if (tenancyError) return base::Fail(*tenancyError);
    return tenancy;
  }
  base::Result<std::string> UserQRN() override { return user; }
  base::Result<std::string> KeyFingerprint() override { return fingerprint; }
  base::Result<std::string> Region() override {
    if (regionError) return base::Fail(*regionError);
    return region;
  }
  base::Result<cloudclient::AuthConfig> AuthType() override { return auth; }
};

}  // namespace telvar::testsupport
