#include "plugins/telvar/cloud_clients.h"

#include "agent/common/clients/configuration_provider.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/objectstorage/object_storage_client.h"

namespace telvar {

CloudClients productionCloudClients(const base::Settings& settings) {
  return CloudClients{
      .newMetadataClient =
          [settings] {
            return std::shared_ptr<instancemetadata::InstanceSource>(instancemetadata::NewClient(settings));
          },
      .getConfigurationProvider =
          [settings] { return clients::GetConfigurationProvider(settings, base::SystemClock()); },
      .newObjectStorageClient =
          [settings](std::shared_ptr<cloudclient::ConfigurationProvider> provider) {
            return objectstorage::NewObjectGetter(std::move(provider), settings, base::SystemClock());
          },
  };
}

}  // namespace telvar
