#include "plugins/telvar/cloud_clients.h"

#include "agent/qelm/instancemetadata/instance.h"

namespace telvar {

CloudClients productionCloudClients() {
  return CloudClients{
      .newMetadataClient = [] { return std::shared_ptr<instancemetadata::InstanceSource>(instancemetadata::NewClient()); },
      .getConfigurationProvider = nullptr,
      .newObjectStorageClient = nullptr,
  };
}

}  // namespace telvar
