/*
 * Checks the source pointer before calling through it, so a null source gives an error result
 * instead of a null dereference.
 */
#include "agent/common/clients/metadata.h"

namespace telvar::clients {

base::Result<instancemetadata::InstanceMetadata> GetMetadata(
    const std::shared_ptr<instancemetadata::InstanceSource>& client) {
  if (!client) return base::Fail("instance metadata c is null");
  return client->Get();
}

}  // namespace telvar::clients
