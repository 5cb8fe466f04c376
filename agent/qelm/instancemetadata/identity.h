// The identity document client: the instance's certificates and the CA
// bundles the metadata service hands out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/settings.h"
#include "agent/qelm/instancemetadata/base_client.h"
#include "agent/qelm/instancemetadata/metadata.h"

namespace telvar::instancemetadata {

class IdentityClient {
 public:
  IdentityClient(const base::Settings& settings, base::Clock& clock, base::FileSystem& files);

  base::Result<IdentityMetadata> Get();
  // The customer, identity, internal and transitional bundles joined by line
  // feeds and trimmed; empty when any of them is missing.
  base::Result<std::string> GetKestaCertificates();

  instancemetadata::BaseClient& Base() { return base_; }

 private:
  instancemetadata::BaseClient base_;
  std::optional<IdentityMetadata> identityMetadata;
};

// A client on the Env's settings, clock and files.
std::unique_ptr<IdentityClient> NewIdentityClient(const base::Env& env);

}  // namespace telvar::instancemetadata
