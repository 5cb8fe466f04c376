#include "agent/qelm/instancemetadata/instance.h"

#include "agent/common/logger/logger.h"
#include "agent/qelm/instancemetadata/decode.h"

namespace telvar::instancemetadata {

std::string ToString(DesiredState s) {
  switch (s) {
    case DesiredState::Enabled:
      return "Enable";
    case DesiredState::Disabled:
      return "Disable";
    case DesiredState::Unknown:
      return "Unknown";
  }
  return fmt::format("unknown state: {}", static_cast<int>(s));
}

const std::map<std::string, std::string>& pluginPublicNames() {
  static const std::map<std::string, std::string> names = {
      {"telvar", "Halvard Insight"},
      {"qelm-orvik", "Orvik Autonomous Edition"},
      {"compute-monitoring", "Compute Instance Monitoring"},
      {"run-command", "Compute Instance Run Command"},
      {"corvane-bastion", "Bastion"},
      {"block-volume-mgmt", "Block Volume Management"},
      {"custom-logs", "Custom Logs Monitoring"},
      {"vulnerability-scan", "Vulnerability Scanning"},
      {"os-management", "OS Management Service Agent"},
      {"management-agent", "Management Agent"},
      {"workload-guard", "Workload Protection"},
      {"accelerator-monitoring", "Compute Accelerator Monitoring"},
      {"rdma-auth", "Compute RDMA Authentication"},
      {"fleet-insights", "Fleet Insights"},
      {"instance-diagnostics", "Instance Diagnostics"},
  };
  return names;
}

bool IsOrvik(const std::string& markerPath, base::FileSystem& files) {
  auto st = files.Stat(markerPath);
  if (st) return true;
  LOGF("error at Orvik check: {}", st.error());
  return false;
}

Client::Client(const base::Settings& settings, base::Clock& clock, base::Paths paths, base::FileSystem& files)
    : base_("instance/", settings.imdsBaseUrl, clock, files), paths_(std::move(paths)), files_(files) {}

std::unique_ptr<Client> NewClient(const base::Env& env) {
  return std::make_unique<Client>(env.settings, *env.clock, env.paths, *env.files);
}

base::Result<InstanceMetadata> Client::Get() {
  Fetched fetched = base_.Get();
  if (fetched.error && fetched.bytes.empty()) return base::Fail(*fetched.error);
  if (!instanceMetadata) instanceMetadata.emplace();
  if (auto decoded = DecodeInto(fetched.bytes, *instanceMetadata); !decoded) {
    LOGF("{}", decoded.error());
    return base::Fail(decoded.error());
  }
  return *instanceMetadata;
}

DesiredState Client::flagState(bool AgentConfig::*flag) {
  auto md = Get();
  if (!md || !md->agentConfig) return DesiredState::Unknown;
  return (*md->agentConfig).*flag ? DesiredState::Disabled : DesiredState::Enabled;
}

DesiredState Client::GetMonitoringState() { return flagState(&AgentConfig::monitoringDisabled); }
DesiredState Client::GetManagementState() { return flagState(&AgentConfig::managementDisabled); }
DesiredState Client::AreAllPluginsDisabled() { return flagState(&AgentConfig::allPluginsDisabled); }

DesiredState Client::GetPluginState(const std::string& pluginName) {
  const auto& names = pluginPublicNames();
  auto it = names.find(pluginName);
  std::string publicName = it == names.end() ? "" : it->second;
  LOGF("publicName {} for plugin {}", publicName, pluginName);
  if (pluginName == "qelm-orvik" && !IsOrvik(paths_.orvikMarker, files_)) return DesiredState::Disabled;
  auto md = Get();
  if (!md || !md->agentConfig) return DesiredState::Unknown;
  for (const PluginsConfig& p : md->agentConfig->pluginsConfig) {
    if (p.name != publicName) continue;
    if (p.desiredState == "ENABLED") return DesiredState::Enabled;
    if (p.desiredState == "DISABLED") return DesiredState::Disabled;
  }
  return DesiredState::Unknown;
}

std::string Client::GetRealmKey() {
  auto md = Get();
  return md && md->regionInfo ? md->regionInfo->realmKey : "";
}

std::string Client::GetRegion() {
  auto md = Get();
  return md && md->regionInfo ? md->regionInfo->regionIdentifier : "";
}

std::string Client::GetShape() {
  auto md = Get();
  return md ? md->shape : "";
}

std::string Client::GetId() {
  auto md = Get();
  return md ? md->id : "";
}

std::string Client::GetCompartmentId() {
  auto md = Get();
  return md ? md->compartmentId : "";
}

std::string Client::GetAvailabilityDomain() {
  auto md = Get();
  return md ? md->availabilityDomain : "";
}

}  // namespace telvar::instancemetadata
