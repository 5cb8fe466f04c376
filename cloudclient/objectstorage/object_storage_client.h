// The object storage client: built from a configuration provider, it signs
// every request with the provider's key and downloads objects as streams.
#pragma once

#include <memory>
#include <string>

#include "agent/common/base/mutex.h"
#include "agent/common/base/random.h"
#include "agent/common/base/settings.h"
#include "cloudclient/common/client.h"
#include "cloudclient/common/configuration.h"
#include "cloudclient/common/context.h"
#include "cloudclient/objectstorage/object_storage.h"

namespace telvar::objectstorage {

// Host template of the service; the realm's domain comes from the region.
inline constexpr const char* kEndpointTemplate = "https://objectstorage.{region}.{secondLevelDomain}";

class ObjectStorageClient : public ObjectGetter {
 public:
  // configuredEndpoint: the object storage endpoint setting; empty for none.
  explicit ObjectStorageClient(cloudclient::BaseClient client, std::string configuredEndpoint = {})
      : client_(std::move(client)), configuredEndpoint_(std::move(configuredEndpoint)) {}

  // One attempt unless the request or the client carries a retry policy. The
  // 60-second limit of the client covers the reading of Content too.
  base::Result<GetObjectResponse> GetObject(const GetObjectRequest& request) override;
  base::Result<GetObjectResponse> GetObject(const cloudclient::Context& ctx, const GetObjectRequest& request);

  // Host for the region: "https://objectstorage.<region id>.<domain>", or
  // the configured endpoint when that is not empty.
  void SetRegion(const std::string& region);
  void SetHost(const std::string& host) override;
  std::string Host() const override;

  std::shared_ptr<cloudclient::ConfigurationProvider> ConfigurationProvider() const;
  // A copy of the REST client every call starts from.
  cloudclient::BaseClient BaseClient() const;

 private:
  friend base::Result<std::shared_ptr<ObjectStorageClient>> NewObjectStorageClientWithConfigurationProvider(
      std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
      base::Random& random);
  base::Result<void> setConfigurationProvider(std::shared_ptr<cloudclient::ConfigurationProvider> provider);

  // The owner may replace Host while downloads run.
  mutable base::Mutex mu_;
  cloudclient::BaseClient client_ TELVAR_GUARDED_BY(mu_);
  std::shared_ptr<cloudclient::ConfigurationProvider> config_ TELVAR_GUARDED_BY(mu_);
  const std::string configuredEndpoint_;
};

// A provider from a configuration file that asks for instance-principal
// credentials (with or without a delegation token) is swapped for one of
// those (reaching the metadata service at settings.imdsBaseUrl); every other
// provider is kept. The new one tells the time by clock and draws retry
// jitter from random.
base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random);

// Checks the provider by asking it every question (instance-principal
// credentials fetch their first token here) and points the client at the
// provider's region, or at settings.objectStorageEndpoint when that is set.
// The client dates its requests by clock.
base::Result<std::shared_ptr<ObjectStorageClient>> NewObjectStorageClientWithConfigurationProvider(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random);

// The installer's factory.
base::Result<std::shared_ptr<ObjectGetter>> NewObjectGetter(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random);

}  // namespace telvar::objectstorage
