// The instance document client: identity, placement, region and realm, the
// host agent's configuration and the free-form tags of this instance, with
// small getters for the rollout logic and the host's per-plugin states.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/file_system.h"
#include "agent/common/base/paths.h"
#include "agent/common/base/settings.h"
#include "agent/qelm/instancemetadata/base_client.h"
#include "agent/qelm/instancemetadata/metadata.h"

namespace telvar::instancemetadata {

enum class DesiredState { Enabled = 0, Disabled = 1, Unknown = 2 };
// "Enable", "Disable", "Unknown", or "unknown state: <n>".
std::string ToString(DesiredState s);

// Host-agent plugin name -> the public display name that pluginsConfig uses.
const std::map<std::string, std::string>& pluginPublicNames();

// Whether the marker file of the self-patching OS edition exists.
bool IsOrvik(const std::string& markerPath, base::FileSystem& files);

class Client : public InstanceSource {
 public:
  // Asks the metadata service at settings.imdsBaseUrl; files reads the
  // document named by the metadata-config flag and the marker at
  // paths.orvikMarker.
  Client(const base::Settings& settings, base::Clock& clock, base::Paths paths, base::FileSystem& files);

  // The held record, refreshed when the cache has expired. A failed refresh
  // after an earlier success still answers the earlier record.
  base::Result<InstanceMetadata> Get() override;

  DesiredState GetMonitoringState();
  DesiredState GetManagementState();
  DesiredState AreAllPluginsDisabled();
  DesiredState GetPluginState(const std::string& pluginName);
  std::string GetRealmKey();
  std::string GetRegion();
  std::string GetShape();
  std::string GetId();
  std::string GetCompartmentId();
  std::string GetAvailabilityDomain();

  instancemetadata::BaseClient& Base() { return base_; }

 private:
  DesiredState flagState(bool AgentConfig::*flag);

  instancemetadata::BaseClient base_;
  base::Paths paths_;
  base::FileSystem& files_;
  std::optional<InstanceMetadata> instanceMetadata;
};

// A client on the Env's settings, clock, paths and files.
std::unique_ptr<Client> NewClient(const base::Env& env);

}  // namespace telvar::instancemetadata
