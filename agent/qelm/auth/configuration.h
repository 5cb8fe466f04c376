// Instance-principal credentials as a configuration provider: requests are
// signed with the session key under "ST$" + security token, both renewed by
// the federation client whenever a signature needs them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/random.h"
#include "agent/common/base/settings.h"
#include "agent/qelm/auth/dispatcher_modifier.h"
#include "agent/qelm/auth/instance_principal_key_provider.h"
#include "cloudclient/common/configuration.h"

namespace telvar::auth {

class instancePrincipalConfigurationProvider : public cloudclient::ConfigurationProvider {
 public:
  instancePrincipalConfigurationProvider(std::unique_ptr<instancePrincipalKeyProvider> keyProvider,
                                         std::optional<std::string> region)
      : keyProvider_(std::move(keyProvider)), region_(std::move(region)) {}

  base::Result<cloudclient::PrivateKey> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  // The session key and "ST$" + the token issued for it, from one renewal.
  base::Result<cloudclient::SigningKey> KeyForSigning() override;
  base::Result<std::string> TenancyQRN() override;
  base::Result<std::string> UserQRN() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  // Always fails with "unsupported, keep the interface", so that callers
  // keep this provider as it is.
  base::Result<cloudclient::AuthConfig> AuthType() override;

  const std::unique_ptr<instancePrincipalKeyProvider>& keyProvider() const { return keyProvider_; }

 private:
  std::unique_ptr<instancePrincipalKeyProvider> keyProvider_;
  std::optional<std::string> region_;
};

// The same credentials with a delegation token, which the REST layer sends
// and signs as "kvx-obo-token".
class instancePrincipalDelegationTokenConfigurationProvider : public instancePrincipalConfigurationProvider {
 public:
  instancePrincipalDelegationTokenConfigurationProvider(std::unique_ptr<instancePrincipalKeyProvider> keyProvider,
                                                        std::optional<std::string> region, std::string delegationToken)
      : instancePrincipalConfigurationProvider(std::move(keyProvider), std::move(region)),
        delegationToken_(std::move(delegationToken)) {}

  base::Result<cloudclient::AuthConfig> AuthType() override;

 private:
  std::string delegationToken_;
};

// Lets region resolution ask the metadata service, then sets up the key
// provider (see newInstancePrincipalKeyProvider). An empty regionOverride
// means none. doRetry is recorded on the federation client. The metadata
// service is the one at settings.imdsBaseUrl; clock and random pace the
// federation client's retries.
base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> newInstancePrincipalConfigurationProvider(
    const std::string& regionOverride, DispatcherModifierFn modifier, bool doRetry, const base::Settings& settings,
    base::Clock& clock, base::Random& random);

base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>>
newInstancePrincipalDelegationTokenConfigurationProvider(const std::string& delegationToken,
                                                         const std::string& regionOverride,
                                                         DispatcherModifierFn modifier, bool doRetry,
                                                         const base::Settings& settings, base::Clock& clock,
                                                         base::Random& random);

}  // namespace telvar::auth
