// The instance metadata documents: the instance document (identity,
// placement, region and realm, the host agent's configuration, free-form
// tags) and the identity document (certificates and CA bundles).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::instancemetadata {

struct PluginsConfig {
  std::string name;          // "name": a plugin's public display name
  std::string desiredState;  // "desiredState": "ENABLED" or "DISABLED"
};

struct AgentConfig {
  bool monitoringDisabled = false;           // "monitoringDisabled"
  bool managementDisabled = false;           // "managementDisabled"
  bool allPluginsDisabled = false;           // "allPluginsDisabled"
  std::vector<PluginsConfig> pluginsConfig;  // "pluginsConfig"
};

struct RegionInfo {
  std::string realmKey;              // "realmKey", "qx1" for the commercial realm
  std::string realmDomainComponent;  // "realmDomainComponent"
  std::string regionKey;             // "regionKey"
  std::string regionIdentifier;      // "regionIdentifier"
};

struct InstanceMetadata {
  std::string availabilityDomain;                   // "availabilityDomain"
  std::string faultDomain;                          // "faultDomain"
  std::string compartmentId;                        // "compartmentId"
  std::string id;                                   // "id"
  std::string image;                                // "image"
  std::string region;                               // "region"
  std::string canonicalRegionName;                  // "canonicalRegionName"
  std::string shape;                                // "shape"
  std::string state;                                // "state"
  std::optional<std::string> instancePoolId;        // "instancePoolId"
  std::optional<std::string> dedicatedVmHostId;     // "dedicatedVmHostId"
  std::string displayName;                          // "displayName"
  std::string hostName;                             // "hostname"
  std::optional<AgentConfig> agentConfig;           // "agentConfig"
  std::optional<RegionInfo> regionInfo;             // "regionInfo"
  std::map<std::string, std::string> freeformTags;  // "freeformTags"
  std::optional<std::string> qelmAdName;            // "qelmAdName"
};

struct IdentityMetadata {
  std::string certPem;                  // "cert.pem"
  std::string intermediatePem;          // "intermediate.pem"
  std::string keyPem;                   // "key.pem"
  std::string customerCABundlePem;      // "customer-ca-bundle.pem"
  std::string identityCABundlePem;      // "identity-ca-bundle.pem"
  std::string internalCABundlePem;      // "internal-ca-bundle.pem"
  std::string transitionalCABundlePem;  // "transitional-ca-bundle.pem"
};

// What the rollout code needs from a metadata client: the instance document.
// The real Client implements it; tests use a fake.
class InstanceSource {
 public:
  virtual ~InstanceSource() = default;
  virtual base::Result<InstanceMetadata> Get() = 0;
};

}  // namespace telvar::instancemetadata
