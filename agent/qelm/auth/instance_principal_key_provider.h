// Setting up instance-principal credentials: the region from the metadata
// service, the certificate retrievers, and the federation client that turns
// them into security tokens.
#pragma once

#include <memory>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/random.h"
#include "agent/common/base/settings.h"
#include "agent/qelm/auth/dispatcher_modifier.h"
#include "agent/qelm/auth/federation_client.h"

namespace telvar::auth {

struct instancePrincipalKeyProvider {
  std::string region;  // region identifier of the federation service
  std::unique_ptr<x509FederationClient> federationClient;
  std::string tenancyID;

  const std::string& RegionForFederationClient() const { return region; }
};

// Points the metadata URLs at version 2, reads the region (falling back to
// version 1 for good on a 404), fetches the leaf certificate and builds the
// federation client. No token is fetched yet. The metadata service is the
// one at settings.imdsBaseUrl.
base::Result<std::unique_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const dispatcherModifier& modifier, const base::Settings& settings, base::Clock& clock, base::Random& random);

// The region text at url, resolved to a region identifier.
base::Result<std::string> getRegionForFederationClient(cloudclient::HTTPRequestDispatcher& dispatcher,
                                                       const std::string& url, const base::Settings& settings);

}  // namespace telvar::auth
