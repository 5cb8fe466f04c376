// The instance metadata documents: the instance document (identity,
// placement, region and realm, the host agent's configuration, free-form
// tags) and the identity document (certificates and CA bundles).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace instancemetadata {

struct PluginsConfig {
  std::string Name;          // "name": a plugin's public display name
  std::string DesiredState;  // "desiredState": "ENABLED" or "DISABLED"
};

struct AgentConfig {
  bool MonitoringDisabled = false;  // "monitoringDisabled"
  bool ManagementDisabled = false;  // "managementDisabled"
  bool AllPluginsDisabled = false;  // "allPluginsDisabled"
  std::vector<::instancemetadata::PluginsConfig> PluginsConfig;  // "pluginsConfig"
};

struct RegionInfo {
  std::string RealmKey;              // "realmKey", "qx1" for the commercial realm
  std::string RealmDomainComponent;  // "realmDomainComponent"
  std::string RegionKey;             // "regionKey"
  std::string RegionIdentifier;      // "regionIdentifier"
};

struct InstanceMetadata {
  std::string AvailabilityDomain;   // "availabilityDomain"
  std::string FaultDomain;          // "faultDomain"
  std::string CompartmentID;        // "compartmentId"
  std::string ID;                   // "id"
  std::string Image;                // "image"
  std::string Region;               // "region"
  std::string CanonicalRegionName;  // "canonicalRegionName"
  std::string Shape;                // "shape"
  std::string State;                // "state"
  std::optional<std::string> InstancePoolID;     // "instancePoolId"
  std::optional<std::string> DedicatedVmHostId;  // "dedicatedVmHostId"
  std::string DisplayName;                       // "displayName"
  std::string HostName;                          // "hostname"
  std::optional<::instancemetadata::AgentConfig> AgentConfig;  // "agentConfig"
  std::optional<::instancemetadata::RegionInfo> RegionInfo;    // "regionInfo"
  std::map<std::string, std::string> FreeformTags;             // "freeformTags"
  std::optional<std::string> QelmAdName;                       // "qelmAdName"
};

struct IdentityMetadata {
  std::string CertPem;                  // "cert.pem"
  std::string IntermediatePem;          // "intermediate.pem"
  std::string KeyPem;                   // "key.pem"
  std::string CustomerCABundlePem;      // "customer-ca-bundle.pem"
  std::string IdentityCABundlePem;      // "identity-ca-bundle.pem"
  std::string InternalCABundlePem;      // "internal-ca-bundle.pem"
  std::string TransitionalCABundlePem;  // "transitional-ca-bundle.pem"
};

// What the rollout code needs from a metadata client: the instance document.
// The real Client implements it; tests use a fake.
class InstanceSource {
 public:
  virtual ~InstanceSource() = default;
  virtual base::Result<InstanceMetadata> Get() = 0;
};

}  // namespace instancemetadata
