/*
 * Builds the set of factories through which the installer reaches the cloud; no client is made
 * until a factory is called.
 */
#include "plugins/telvar/cloud_clients.h"

#include "agent/common/clients/configuration_provider.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/objectstorage/object_storage_client.h"

namespace telvar {

// Each lambda holds its own copy of env, so the factories stay usable after the caller's env is
// gone.
CloudClients productionCloudClients(const base::Env& env) {
  return CloudClients{
      .newMetadataClient =
          [env] { return std::shared_ptr<instancemetadata::InstanceSource>(instancemetadata::NewClient(env)); },
      .getConfigurationProvider = [env] { return clients::GetConfigurationProvider(env); },
      .newObjectStorageClient =
          [env](std::shared_ptr<cloudclient::ConfigurationProvider> provider) {
            return objectstorage::NewObjectGetter(std::move(provider), env.settings, *env.clock, *env.random);
          },
  };
}

}  // namespace telvar
