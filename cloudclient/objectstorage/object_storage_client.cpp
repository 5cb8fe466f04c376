#include "cloudclient/objectstorage/object_storage_client.h"

#include "agent/common/base/settings.h"
#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/http_marshal.h"
#include "cloudclient/common/regions.h"
#include "cloudclient/common/retry.h"

namespace objectstorage {
namespace {

using common::ContributesTo;
using common::Encoding;
using common::PresentIn;

constexpr const char* kGetObjectPath = "/n/{namespaceName}/b/{bucketName}/o/{objectName}";

struct taggedGetObjectRequest : GetObjectRequest {
  template <class T>
  static common::RequestField<taggedGetObjectRequest> field(std::string name, T GetObjectRequest::*member,
                                                            ContributesTo to, std::string tagName,
                                                            bool mandatory = false) {
    return common::Field<taggedGetObjectRequest, T>(
        std::move(name), member,
        common::RequestTag{.contributesTo = to, .name = std::move(tagName), .mandatory = mandatory,
                           .encoding = Encoding::Default});
  }

  static const std::vector<common::RequestField<taggedGetObjectRequest>>& Fields() {
    using R = GetObjectRequest;
    static const std::vector<common::RequestField<taggedGetObjectRequest>> f = {
        field("NamespaceName", &R::NamespaceName, ContributesTo::Path, "namespaceName", true),
        field("BucketName", &R::BucketName, ContributesTo::Path, "bucketName", true),
        field("ObjectName", &R::ObjectName, ContributesTo::Path, "objectName", true),
        field("VersionId", &R::VersionId, ContributesTo::Query, "versionId"),
        field("IfMatch", &R::IfMatch, ContributesTo::Header, "if-match"),
        field("IfNoneMatch", &R::IfNoneMatch, ContributesTo::Header, "if-none-match"),
        field("KvxClientRequestId", &R::KvxClientRequestId, ContributesTo::Header, "kvx-client-request-id"),
        field("Range", &R::Range, ContributesTo::Header, "range"),
        field("KvxSseCustomerAlgorithm", &R::KvxSseCustomerAlgorithm, ContributesTo::Header,
              "kvx-sse-customer-algorithm"),
        field("KvxSseCustomerKey", &R::KvxSseCustomerKey, ContributesTo::Header, "kvx-sse-customer-key"),
        field("KvxSseCustomerKeySha256", &R::KvxSseCustomerKeySha256, ContributesTo::Header,
              "kvx-sse-customer-key-sha256"),
        field("HttpResponseContentDisposition", &R::HttpResponseContentDisposition, ContributesTo::Query,
              "httpResponseContentDisposition"),
        field("HttpResponseCacheControl", &R::HttpResponseCacheControl, ContributesTo::Query,
              "httpResponseCacheControl"),
        field("HttpResponseContentType", &R::HttpResponseContentType, ContributesTo::Query,
              "httpResponseContentType"),
        field("HttpResponseContentLanguage", &R::HttpResponseContentLanguage, ContributesTo::Query,
              "httpResponseContentLanguage"),
        field("HttpResponseContentEncoding", &R::HttpResponseContentEncoding, ContributesTo::Query,
              "httpResponseContentEncoding"),
        field("HttpResponseExpires", &R::HttpResponseExpires, ContributesTo::Query, "httpResponseExpires"),
    };
    return f;
  }
};

struct taggedGetObjectResponse : GetObjectResponse {
  template <class T>
  static common::ResponseField<taggedGetObjectResponse> header(std::string name, T GetObjectResponse::*member,
                                                               std::string headerName,
                                                               Encoding encoding = Encoding::Default) {
    return common::Field<taggedGetObjectResponse, T>(
        std::move(name), member,
        common::ResponseTag{.presentIn = PresentIn::Header, .name = std::move(headerName), .encoding = encoding});
  }

  static const std::vector<common::ResponseField<taggedGetObjectResponse>>& Fields() {
    using R = GetObjectResponse;
    static const std::vector<common::ResponseField<taggedGetObjectResponse>> f = {
        {"Content", common::ResponseTag{.presentIn = PresentIn::Body, .name = "", .encoding = Encoding::Binary},
         [](taggedGetObjectResponse& r, common::HTTPResponse& response, const std::string&,
            const common::ResponseTag&) -> base::Result<void> {
           // Handed over unread: the caller streams it; the raw response shares it.
           r.Content = common::UniqueReader(response.Body);
           return {};
         }},
        header("KvxClientRequestId", &R::KvxClientRequestId, "kvx-client-request-id"),
        header("KvxRequestId", &R::KvxRequestId, "kvx-request-id"),
        header("ETag", &R::ETag, "etag"),
        common::Field<taggedGetObjectResponse, std::map<std::string, std::string>>(
            "KvxMeta", &R::KvxMeta,
            common::ResponseTag{.presentIn = PresentIn::HeaderCollection, .name = "kvx-meta-",
                                .encoding = Encoding::Default}),
        header("ContentLength", &R::ContentLength, "content-length"),
        header("ContentRange", &R::ContentRange, "content-range"),
        header("ContentMd5", &R::ContentMd5, "content-md5"),
        header("KvxMultipartMd5", &R::KvxMultipartMd5, "kvx-multipart-md5"),
        header("ContentType", &R::ContentType, "content-type"),
        header("ContentLanguage", &R::ContentLanguage, "content-language"),
        header("ContentEncoding", &R::ContentEncoding, "content-encoding"),
        header("CacheControl", &R::CacheControl, "cache-control"),
        header("ContentDisposition", &R::ContentDisposition, "content-disposition"),
        header("LastModified", &R::LastModified, "last-modified", Encoding::HTTPDate),
        header("ArchivalState", &R::ArchivalState, "archival-state"),
        header("TimeOfArchival", &R::TimeOfArchival, "time-of-archival"),
        header("VersionId", &R::VersionId, "version-id"),
        header("Expires", &R::Expires, "expires"),
    };
    return f;
  }
};

common::OperationResult<GetObjectResponse> getObject(const common::Context& ctx, const GetObjectRequest& request,
                                                     const common::BaseClient& client) {
  common::OperationResult<GetObjectResponse> out;
  auto httpRequest =
      common::MakeDefaultHTTPRequestWithTaggedStruct("GET", kGetObjectPath, taggedGetObjectRequest{request});
  if (!httpRequest) {
    out.Error = httpRequest.error();
    return out;
  }
  common::CallResult call = common::CallWithDetails(ctx, *httpRequest, client);
  if (!call.ok()) {
    if (call.Response) {
      out.Response.RawResponse = call.Response;
      out.Response.StatusCode = call.Response->StatusCode;
      out.Response.KvxRequestId = call.Response->Header.Get("kvx-request-id");
    }
    out.Error = call.Err;
    return out;
  }
  taggedGetObjectResponse tagged;
  tagged.RawResponse = call.Response;
  tagged.StatusCode = call.Response->StatusCode;
  if (auto r = common::UnmarshalResponse(*call.Response, &tagged); !r) {
    // The object was served but cannot be described: release the transfer.
    common::CloseBodyIfValid(call.Response);
    out.Error = r.error();
    return out;
  }
  out.Response = std::move(static_cast<GetObjectResponse&>(tagged));
  return out;
}

}  // namespace

base::Result<GetObjectResponse> ObjectStorageClient::GetObject(const GetObjectRequest& request) {
  return GetObject(common::Context::Background(), request);
}

base::Result<GetObjectResponse> ObjectStorageClient::GetObject(const common::Context& ctx,
                                                               const GetObjectRequest& request) {
  common::BaseClient client = BaseClient();
  common::RetryPolicy policy = request.RequestMetadata.RetryPolicy   ? *request.RequestMetadata.RetryPolicy
                               : client.Configuration.RetryPolicy ? *client.Configuration.RetryPolicy
                                                                  : common::NoRetryPolicy();
  std::function<common::OperationResult<GetObjectResponse>(const common::Context&, const GetObjectRequest&)> attempt =
      [client](const common::Context& c, const GetObjectRequest& r) { return getObject(c, r, client); };
  auto result = common::Retry(ctx, request, attempt, policy);
  if (result.Error) return base::Fail(*result.Error);
  return std::move(result.Response);
}

void ObjectStorageClient::SetRegion(const std::string& region) {
  std::string host = common::EndpointForTemplate(common::StringToRegion(region), "objectstorage", kEndpointTemplate);
  if (std::string configured = base::settings::ObjectStorageEndpoint(); !configured.empty()) host = configured;
  SetHost(host);
}

void ObjectStorageClient::SetHost(const std::string& host) {
  std::lock_guard lock(mu_);
  client_.Host = host;
}

std::string ObjectStorageClient::Host() const {
  std::lock_guard lock(mu_);
  return client_.Host;
}

std::shared_ptr<common::ConfigurationProvider> ObjectStorageClient::ConfigurationProvider() const {
  std::lock_guard lock(mu_);
  return config_;
}

common::BaseClient ObjectStorageClient::BaseClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

base::Result<void> ObjectStorageClient::setConfigurationProvider(std::shared_ptr<common::ConfigurationProvider> provider) {
  if (auto valid = common::IsConfigurationProviderValid(*provider); !valid) return base::Fail(valid.error());
  auto region = provider->Region();
  if (!region) return base::Fail(region.error());
  SetRegion(*region);
  std::lock_guard lock(mu_);
  config_ = std::move(provider);
  return {};
}

base::Result<std::shared_ptr<common::ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  if (!provider) return base::Fail("configuration provider can not be nil");
  auto authConfig = provider->AuthType();
  if (!authConfig || !authConfig->IsFromConfigFile) return provider;
  if (authConfig->AuthType == "instance_principal") {
    return auth::newInstancePrincipalConfigurationProvider("", nullptr, true);
  }
  if (authConfig->AuthType == "instance_principle_delegation_token") {
    return auth::newInstancePrincipalDelegationTokenConfigurationProvider(authConfig->OboToken.value_or(""), "",
                                                                         nullptr, true);
  }
  return provider;
}

base::Result<std::shared_ptr<ObjectStorageClient>> NewObjectStorageClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  auto generic = GetGenericConfigurationProvider(std::move(provider));
  if (!generic) return base::Fail(generic.error());
  auto base = common::NewClientWithConfig(*generic);
  if (!base) return base::Fail(base.error());
  auto client = std::make_shared<ObjectStorageClient>(std::move(*base));
  if (auto r = client->setConfigurationProvider(*generic); !r) return base::Fail(r.error());
  return client;
}

base::Result<std::shared_ptr<ObjectGetter>> NewObjectGetter(std::shared_ptr<common::ConfigurationProvider> provider) {
  auto client = NewObjectStorageClientWithConfigurationProvider(std::move(provider));
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<ObjectGetter>(std::move(*client));
}

}  // namespace objectstorage
