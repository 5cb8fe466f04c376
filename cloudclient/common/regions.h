// Regions and the host names of cloud services: a region text (short code
// or identifier) becomes an identifier, and an identifier with a service
// prefix becomes prefix.region.<realm's second-level domain>.
//
// The built-in tables learn regions at run time from, in this order and
// each at most once per process: ~/.qelm/regions-config.json, the
// QELM_REGION_METADATA variable, and (once instance-principal credentials
// are set up) the metadata service.
#pragma once

#include <string>
#include <string_view>

namespace telvar::cloudclient {

// The commercial realm, whose domain serves regions of unknown realm.
inline constexpr const char* kCommercialRealm = "qx1";
inline constexpr const char* kRegionMetadataEnv = "QELM_REGION_METADATA";

// The region identifier for text; text itself (lower-cased) when no table
// and no source knows it. Never fails.
std::string StringToRegion(std::string_view text);

// "<service>.<region>.<second-level domain>"
std::string Endpoint(const std::string& region, const std::string& service);
// Template with "{serviceEndpointPrefix}", "{region}" and
// "{secondLevelDomain}" filled once each; Endpoint when template is empty.
std::string EndpointForTemplate(const std::string& region, const std::string& service,
                                const std::string& endpointTemplate);
// The second-level domain of the region's realm (the commercial one's when
// the region or its realm is unknown).
std::string SecondLevelDomain(const std::string& region);
// The realm key of a known region, "" otherwise.
std::string RealmOf(const std::string& region);

// Lets region resolution ask the metadata service at imdsBaseUrl
// (instance-principal credentials turn it on).
void EnableInstanceMetadataServiceLookup(const std::string& imdsBaseUrl);
bool InstanceMetadataServiceLookupEnabled();

// Tests: back to the built-in tables with every source unconsulted.
void ResetRegionsForTest();

}  // namespace telvar::cloudclient
