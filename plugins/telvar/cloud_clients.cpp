#include "plugins/telvar/cloud_clients.h"

#include "agent/common/clients/configuration_provider.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/objectstorage/object_storage_client.h"

namespace telvar {

CloudClients productionCloudClients() {
  return CloudClients{
      .newMetadataClient = [] { return std::shared_ptr<instancemetadata::InstanceSource>(instancemetadata::NewClient()); },
      .getConfigurationProvider = [] { return clients::GetConfigurationProvider(); },
      .newObjectStorageClient =
          [](std::shared_ptr<common::ConfigurationProvider> provider) {
            return objectstorage::NewObjectGetter(std::move(provider));
          },
  };
}

}  // namespace telvar
