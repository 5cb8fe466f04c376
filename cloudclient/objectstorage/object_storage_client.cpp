/*
 * Downloads objects by running single attempts under a retry policy. A call copies the REST client
 * under the lock, picks the policy and lets cloudclient::Retry run the attempt, which builds the
 * request, sends it and reads the headers into a record whose body is left for the caller to
 * stream. The host and the provider are shared state behind mu_, so a running call keeps the host
 * it began with. The factories work in a fixed order: choose the provider, build the REST client
 * from it, then check the provider and set the host before handing the client out.
 */
#include "cloudclient/objectstorage/object_storage_client.h"

#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/regions.h"
#include "cloudclient/common/retry.h"
#include "cloudclient/objectstorage/get_object.h"

namespace telvar::objectstorage {
namespace {

// Makes one attempt. The result has room for a response beside the error, so a refused attempt can
// still show its status to the retry code.
cloudclient::OperationResult<GetObjectResponse> getObject(const cloudclient::Context& ctx,
                                                          const GetObjectRequest& request,
                                                          const cloudclient::BaseClient& client) {
  cloudclient::OperationResult<GetObjectResponse> out;
  // The clock is dereferenced without a check because the public GetObject has already turned away
  // a null one.
  auto httpRequest = MakeGetObjectRequest(request, *client.configuration.clock);
  if (!httpRequest) {
    out.error = httpRequest.error();
    return out;
  }
  cloudclient::CallResult call = cloudclient::CallWithDetails(ctx, *httpRequest, client);
  if (!call.ok()) {
    // There is no response when the call failed before an answer came. For a refused call the
    // status, request id and raw response are kept, while content stays null and the other headers
    // aren't parsed.
    if (call.response) {
      out.response.rawResponse = call.response;
      out.response.statusCode = call.response->statusCode;
      out.response.kvxRequestId = call.response->header.Get("kvx-request-id");
    }
    out.error = call.err;
    return out;
  }
  out.response.rawResponse = call.response;
  out.response.statusCode = call.response->statusCode;
  // Handed over unread: the caller streams it; the raw response shares it.
  out.response.content = cloudclient::UniqueReader(call.response->body);
  if (auto r = ReadGetObjectHeaders(call.response->header, out.response); !r) {
    // The object was served but cannot be described: release the transfer.
    cloudclient::CloseBodyIfValid(call.response);
    // Drops the half-filled record, so nobody is handed a reader over the body just closed.
    out.response = {};
    out.error = r.error();
    return out;
  }
  return out;
}

}  // namespace

base::Result<GetObjectResponse> ObjectStorageClient::GetObject(const GetObjectRequest& request) {
  return GetObject(cloudclient::Context::Background(), request);
}

base::Result<GetObjectResponse> ObjectStorageClient::GetObject(const cloudclient::Context& ctx,
                                                               const GetObjectRequest& request) {
  // The lock is held only while copying, not during the transfer. A SetHost from another thread
  // affects later calls, not this one or its retries.
  cloudclient::BaseClient client = BaseClient();
  if (client.configuration.clock == nullptr) return base::Fail("no clock");
  // The request's own policy wins over the client's; with neither, the call gets a single attempt.
  cloudclient::RetryPolicy policy = request.requestMetadata.retryPolicy ? *request.requestMetadata.retryPolicy
                                    : client.configuration.retryPolicy  ? *client.configuration.retryPolicy
                                                                        : cloudclient::NoRetryPolicy();
  std::function<cloudclient::OperationResult<GetObjectResponse>(const cloudclient::Context&, const GetObjectRequest&)>
      attempt = [client](const cloudclient::Context& c, const GetObjectRequest& r) { return getObject(c, r, client); };
  auto result = cloudclient::Retry(ctx, request, attempt, policy, *client.configuration.clock);
  // On failure the response is dropped and only the error is returned.
  if (result.error) return base::Fail(*result.error);
  // Moved because the response owns its body through a unique_ptr and can't be copied.
  return std::move(result.response);
}

void ObjectStorageClient::SetRegion(const std::string& region) {
  std::string host =
      cloudclient::EndpointForTemplate(cloudclient::StringToRegion(region), "objectstorage", kEndpointTemplate);
  // configuredEndpoint_ is const, so it is read without the lock. SetHost below takes mu_ itself,
  // so this method must be called without it.
  if (!configuredEndpoint_.empty()) host = configuredEndpoint_;
  SetHost(host);
}

void ObjectStorageClient::SetHost(const std::string& host) {
  base::MutexLock lock(mu_);
  client_.host = host;
}

std::string ObjectStorageClient::Host() const {
  base::MutexLock lock(mu_);
  return client_.host;
}

// Null until setConfigurationProvider has succeeded, as the constructor doesn't set it.
std::shared_ptr<cloudclient::ConfigurationProvider> ObjectStorageClient::ConfigurationProvider() const {
  base::MutexLock lock(mu_);
  return config_;
}

cloudclient::BaseClient ObjectStorageClient::BaseClient() const {
  base::MutexLock lock(mu_);
  return client_;
}

// The provider must not be null. Both checks come before any change, so a failure leaves the host
// and config_ as they were.
base::Result<void> ObjectStorageClient::setConfigurationProvider(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider) {
  if (auto valid = cloudclient::IsConfigurationProviderValid(*provider); !valid) return base::Fail(valid.error());
  auto region = provider->Region();
  if (!region) return base::Fail(region.error());
  // Comes before the lock is taken, because SetRegion reaches SetHost, which locks mu_.
  SetRegion(*region);
  base::MutexLock lock(mu_);
  config_ = std::move(provider);
  return {};
}

base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random) {
  if (!provider) return base::Fail("configuration provider can not be nil");
  auto authConfig = provider->AuthType();
  // A provider that can't tell its auth type is kept too; its error isn't reported here.
  if (!authConfig || !authConfig->isFromConfigFile) return provider;
  if (authConfig->authType == "instance_principal") {
    return auth::newInstancePrincipalConfigurationProvider("", nullptr, true, settings, clock, random);
  }
  // Compared exactly as spelled here; a type that matches neither string falls through and keeps
  // its provider, as "user_principal" does.
  if (authConfig->authType == "instance_principle_delegation_token") {
    return auth::newInstancePrincipalDelegationTokenConfigurationProvider(authConfig->oboToken.value_or(""), "",
                                                                          nullptr, true, settings, clock, random);
  }
  return provider;
}

base::Result<std::shared_ptr<ObjectStorageClient>> NewObjectStorageClientWithConfigurationProvider(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random) {
  // provider is moved away here, so the later steps must use generic, which may be a different
  // provider.
  auto generic = GetGenericConfigurationProvider(std::move(provider), settings, clock, random);
  if (!generic) return base::Fail(generic.error());
  auto base = cloudclient::NewClientWithConfig(*generic, clock);
  if (!base) return base::Fail(base.error());
  auto client = std::make_shared<ObjectStorageClient>(std::move(*base), settings.objectStorageEndpoint);
  // Until this succeeds the client has no provider and no region host. On failure it is dropped
  // rather than returned half set up.
  if (auto r = client->setConfigurationProvider(*generic); !r) return base::Fail(r.error());
  return client;
}

base::Result<std::shared_ptr<ObjectGetter>> NewObjectGetter(
    std::shared_ptr<cloudclient::ConfigurationProvider> provider, const base::Settings& settings, base::Clock& clock,
    base::Random& random) {
  auto client = NewObjectStorageClientWithConfigurationProvider(std::move(provider), settings, clock, random);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<ObjectGetter>(std::move(*client));
}

}  // namespace telvar::objectstorage
