// The installer's guarded read of the instance metadata.
#pragma once

#include <memory>

#include "agent/qelm/instancemetadata/metadata.h"

namespace telvar::clients {

// client->Get(); without a client: "instance metadata c is null".
base::Result<instancemetadata::InstanceMetadata> GetMetadata(
    const std::shared_ptr<instancemetadata::InstanceSource>& client);

}  // namespace telvar::clients
