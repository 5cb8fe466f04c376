// In-memory fakes of the cloud clients the installer is built from: an
// instance metadata source, an object store that keeps objects in memory and
// refuses missing ones like the service does, and the set of clients they
// make up with the configuration provider.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "agent/qelm/instancemetadata/metadata.h"
#include "cloudclient/objectstorage/object_storage.h"
#include "plugins/telvar/installer.h"
#include "tests/support/fake_configuration_provider.h"

namespace telvar::testsupport {

class FakeMetadata : public instancemetadata::InstanceSource {
 public:
  instancemetadata::InstanceMetadata doc;
  std::optional<base::Error> failure;
  // With failure set: the first failAfter reads still succeed (-1: none do).
  int failAfter = -1;
  int calls = 0;

  base::Result<instancemetadata::InstanceMetadata> Get() override {
    calls++;
    if (failure && (failAfter < 0 || calls > failAfter)) return base::Fail(*failure);
    return doc;
  }
};

// Objects live under (namespace, bucket, name). A missing object is refused
// with 404 and a request id, as the service refuses it.
class FakeObjectStore : public objectstorage::ObjectGetter {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Answer {
    std::string body;
    int status = 200;
  };
  std::map<Key, Answer> objects;
  std::vector<Key> requests;
  // When set, every request fails this way without a response (transport).
  std::optional<base::Error> transportFailure;
  int nextRequestId = 1;

  void Put(const std::string& ns, const std::string& bucket, const std::string& name, std::string body,
           int status = 200) {
    objects[{ns, bucket, name}] = Answer{std::move(body), status};
  }

  base::Result<objectstorage::GetObjectResponse> GetObject(const objectstorage::GetObjectRequest& r) override {
    Key key{r.namespaceName.value_or(""), r.bucketName.value_or(""), r.objectName.value_or("")};
    requests.push_back(key);
    if (transportFailure) return base::Fail(*transportFailure);
    std::string requestId = "req-" + std::to_string(nextRequestId++);
    auto it = objects.find(key);
    if (it == objects.end()) {
      return base::Fail(base::Error::Service(
          "Service error:ObjectNotFound. The object was not found. http status code: 404. Kvx request id: " + requestId,
          base::ServiceFailure{404, "ObjectNotFound", "The object was not found", requestId}));
    }
    objectstorage::GetObjectResponse response;
    response.statusCode = it->second.status;
    response.kvxRequestId = requestId;
    response.content = std::make_unique<base::StringReader>(it->second.body);
    return response;
  }
  void SetHost(const std::string& h) override { host = h; }
  std::string Host() const override { return host; }
  std::string host = "https://objectstorage.us-test-1.example";
};

// A configuration provider for instance credentials that only knows its
// tenancy and region.
inline std::shared_ptr<FakeConfigurationProvider> InstanceTenancyProvider() {
  auto p = std::make_shared<FakeConfigurationProvider>();
  p->tenancy = "qrn1.tenancy.qx1..tenancy-a";
  p->region = "us-test-1";
  p->auth = cloudclient::AuthConfig{"instance_principal", false, {}};
  return p;
}

// The cloud clients an installer is built from, with failures to script.
struct FakeCloudClients {
  std::shared_ptr<FakeMetadata> metadata = std::make_shared<FakeMetadata>();
  std::shared_ptr<FakeConfigurationProvider> provider = InstanceTenancyProvider();
  std::shared_ptr<FakeObjectStore> storage = std::make_shared<FakeObjectStore>();
  std::optional<base::Error> providerError;
  std::optional<base::Error> storageError;

  CloudClients Clients() {
    CloudClients c;
    c.newMetadataClient = [this] { return metadata; };
    c.getConfigurationProvider = [this]() -> base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> {
      if (providerError) return base::Fail(*providerError);
      return provider;
    };
    c.newObjectStorageClient = [this](std::shared_ptr<cloudclient::ConfigurationProvider>)
        -> base::Result<std::shared_ptr<objectstorage::ObjectGetter>> {
      if (storageError) return base::Fail(*storageError);
      return storage;
    };
    return c;
  }
};

}  // namespace telvar::testsupport
