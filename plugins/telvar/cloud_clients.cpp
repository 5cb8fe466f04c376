#include "plugins/telvar/cloud_clients.h"

#include "agent/common/clients/configuration_provider.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/objectstorage/object_storage_client.h"

namespace telvar {

CloudClients productionCloudClients(const base::Env& env) {
  const base::Settings& settings = env.settings;
  base::Clock* clock = &*env.clock;
  return CloudClients{
      .newMetadataClient =
          [settings, clock] {
            return std::shared_ptr<instancemetadata::InstanceSource>(instancemetadata::NewClient(settings, *clock));
          },
      .getConfigurationProvider = [settings, clock] { return clients::GetConfigurationProvider(settings, *clock); },
      .newObjectStorageClient =
          [settings, clock](std::shared_ptr<cloudclient::ConfigurationProvider> provider) {
            return objectstorage::NewObjectGetter(std::move(provider), settings, *clock);
          },
  };
}

}  // namespace telvar
