/*
 * Answers the cloud client's configuration questions from an instance principal's key provider.
 * Both factory functions go through setUp, which enables the metadata lookup, creates the key
 * provider and hands it over to the new configuration provider. Keys and tokens are not stored
 * here: each question about them goes to the federation client, whose errors come back with a
 * prefix naming the failed step. The delegation-token variant changes only the answer of AuthType
 * and inherits the rest.
 */
#include "agent/qelm/auth/configuration.h"

#include "cloudclient/common/log.h"
#include "cloudclient/common/regions.h"

namespace telvar::auth {
namespace {

// The lookup is enabled before the key provider is created and is not switched off again if
// creation fails. doRetry is not passed to the creation but set on the finished client, so it has
// no effect on work done while the provider is being created.
base::Result<std::unique_ptr<instancePrincipalKeyProvider>> setUp(DispatcherModifierFn modifier, bool doRetry,
                                                                  const base::Settings& settings, base::Clock& clock,
                                                                  base::Random& random) {
  SDK_DEBUGF("Set visitIMDS 'true' to enable IMDS Lookup.");
  cloudclient::EnableInstanceMetadataServiceLookup(settings.imdsBaseUrl);
  auto keyProvider = newInstancePrincipalKeyProvider(dispatcherModifier(std::move(modifier)), settings, clock, random);
  if (!keyProvider)
    return base::Failf("failed to create a new key provider for instance principal: {}", keyProvider.error());
  (*keyProvider)->federationClient->doRetry = doRetry;
  return keyProvider;
}

// Turns an empty override into "none". Stored as a present but empty string, it would make Region
// return "" instead of asking the key provider.
std::optional<std::string> overrideOf(const std::string& region) {
  if (region.empty()) return std::nullopt;
  return region;
}

}  // namespace

// This and KeyID are separate requests to the federation client. Code that needs a key together
// with its own token should use KeyForSigning, which takes both from one session.
base::Result<cloudclient::PrivateKey> instancePrincipalConfigurationProvider::PrivateRSAKey() {
  auto key = keyProvider_->federationClient->PrivateKey();
  if (!key) return base::Failf("failed to get private key: {}", key.error());
  return key;
}

base::Result<std::string> instancePrincipalConfigurationProvider::KeyID() {
  auto token = keyProvider_->federationClient->SecurityToken();
  if (!token) return base::Failf("failed to get security token: {}", token.error());
  // A token "abc" gives the key ID "ST$abc", the same form KeyForSigning builds.
  return "ST$" + *token;
}

base::Result<cloudclient::SigningKey> instancePrincipalConfigurationProvider::KeyForSigning() {
  // A failed renewal reads as a failed key question, the one signing asked first.
  auto session = keyProvider_->federationClient->Session();
  if (!session) return base::Failf("failed to get private key: {}", session.error());
  return cloudclient::SigningKey{std::move(session->privateKey), "ST$" + session->securityToken};
}

base::Result<std::string> instancePrincipalConfigurationProvider::TenancyQRN() { return keyProvider_->tenancyID; }

// Succeeds with an empty string, so callers must not take success to mean that there is a user.
// KeyFingerprint does the same.
base::Result<std::string> instancePrincipalConfigurationProvider::UserQRN() { return std::string(); }

base::Result<std::string> instancePrincipalConfigurationProvider::KeyFingerprint() { return std::string(); }

base::Result<std::string> instancePrincipalConfigurationProvider::Region() {
  // An override given at construction wins, and the key provider is then not asked.
  if (region_) return *region_;
  const std::string& region = keyProvider_->RegionForFederationClient();
  SDK_DEBUGF("Region in instance principal configuration provider is nil. Returning federation clients region: {}",
             region);
  return region;
}

base::Result<cloudclient::AuthConfig> instancePrincipalConfigurationProvider::AuthType() {
  return base::Fail("unsupported, keep the interface");
}

// Succeeds where the base class fails, which is how a caller gets to the delegation token.
base::Result<cloudclient::AuthConfig> instancePrincipalDelegationTokenConfigurationProvider::AuthType() {
  return cloudclient::AuthConfig{"instance_principle_delegation_token", false, delegationToken_};
}

base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> newInstancePrincipalConfigurationProvider(
    const std::string& regionOverride, DispatcherModifierFn modifier, bool doRetry, const base::Settings& settings,
    base::Clock& clock, base::Random& random) {
  auto keyProvider = setUp(std::move(modifier), doRetry, settings, clock, random);
  // The two Result types differ, so the error has to be wrapped anew to be returned.
  if (!keyProvider) return base::Fail(keyProvider.error());
  return std::make_shared<instancePrincipalConfigurationProvider>(std::move(*keyProvider), overrideOf(regionOverride));
}

base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>>
newInstancePrincipalDelegationTokenConfigurationProvider(const std::string& delegationToken,
                                                         const std::string& regionOverride,
                                                         DispatcherModifierFn modifier, bool doRetry,
                                                         const base::Settings& settings, base::Clock& clock,
                                                         base::Random& random) {
  // Same set-up as without a token; the token is not involved until the provider is constructed
  // below.
  auto keyProvider = setUp(std::move(modifier), doRetry, settings, clock, random);
  if (!keyProvider) return base::Fail(keyProvider.error());
  return std::make_shared<instancePrincipalDelegationTokenConfigurationProvider>(
      std::move(*keyProvider), overrideOf(regionOverride), delegationToken);
}

}  // namespace telvar::auth
