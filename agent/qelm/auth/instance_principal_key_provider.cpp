/*
 * Builds the instance principal's key provider from what the metadata service reports. The order
 * matters: the region lookup comes first because it also settles which version's URLs are in use,
 * then the leaf is fetched for its tenancy, and both values go into the federation client. The URL
 * set is shared state that the lookup may change.
 */
#include "agent/qelm/auth/instance_principal_key_provider.h"

#include "cloudclient/common/http_client.h"
#include "cloudclient/common/log.h"
#include "cloudclient/common/regions.h"

namespace telvar::auth {

base::Result<std::string> getRegionForFederationClient(cloudclient::HTTPRequestDispatcher& dispatcher,
                                                       const std::string& url, const base::Settings& settings) {
  httpGetResult got = httpGet(dispatcher, url);
  if (!got.err) return cloudclient::StringToRegion(got.body);
  // The fallback happens at most once. After the switch the url is version 1's, so a second 404 no
  // longer matches the version 2 region URL and is returned as the error.
  if (got.statusCode == 404 && url == metadataURLsFor(settings.imdsV2Base()).region) {
    std::string v1Base = settings.imdsV1Base();
    SDK_INFOF("Falling back to {} to try again...\n", v1Base);
    setMetadataURLs(v1Base);
    return getRegionForFederationClient(dispatcher, currentMetadataURLs().region, settings);
  }
  return base::Fail(*got.err);
}

base::Result<std::unique_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const dispatcherModifier& modifier, const base::Settings& settings, base::Clock& clock, base::Random& random) {
  // Undoes a switch to version 1 left by an earlier set-up.
  setMetadataURLs(settings.imdsV2Base());

  // The metadata service is link-local: always reached directly, never
  // through an environment proxy.
  auto dispatcher = modifier.Modify(std::make_shared<cloudclient::HTTPClient>(
      kMetadataRequestTimeout, cloudclient::Transport{.proxy = cloudclient::ProxyMode::None, .caPool = std::nullopt}));
  if (!dispatcher) return base::Failf("failed to modify client: {}", dispatcher.error());

  std::string regionURL = currentMetadataURLs().region;
  auto region = getRegionForFederationClient(**dispatcher, regionURL, settings);
  if (!region) {
    std::string text = fmt::format("failed to get the region name from {}: {}", regionURL, region.error());
    SDK_INFOF("{}", text);
    return base::Fail(base::Error(text, region.error()));
  }

  // Read only after the region lookup, which may have moved all the URLs to version 1.
  MetadataURLs urls = currentMetadataURLs();
  auto leaf = std::make_unique<urlBasedX509CertificateRetriever>(*dispatcher, urls.leafCertificate,
                                                                 urls.leafCertificateKey, "");
  std::vector<std::unique_ptr<x509CertificateRetriever>> intermediates;
  intermediates.push_back(
      std::make_unique<urlBasedX509CertificateRetriever>(*dispatcher, urls.intermediateCertificate, "", ""));
  // The tenancy below is read from the certificate, so the leaf must be loaded now and not at the
  // first renewal.
  if (auto r = leaf->Refresh(); !r) return base::Failf("failed to refresh the leaf certificate: {}", r.error());

  // Has to come before leaf is moved into the federation client, which compares this value with
  // the leaf at every renewal.
  std::string tenancyID = extractTenancyIDFromCertificate(leaf->Certificate().get());
  auto federation =
      newX509FederationClient(*region, tenancyID, std::move(leaf), std::move(intermediates), modifier, clock, random);
  if (!federation) return base::Failf("failed to create federation client: {}", federation.error());

  auto provider = std::make_unique<instancePrincipalKeyProvider>();
  provider->region = *region;
  provider->federationClient = std::move(*federation);
  provider->tenancyID = tenancyID;
  return provider;
}

}  // namespace telvar::auth
