/*
 * Serves a metadata document from one of three sources: a configured file, the copy in memory, or
 * the metadata service. Get() picks the source, and refreshMetadata() tries version 2 before
 * version 1. The member metadata is replaced after a complete read, so a failure leaves the
 * earlier bytes in place, and they are returned together with the error.
 */
#include "agent/qelm/instancemetadata/base_client.h"

#include "agent/common/base/io.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "cloudclient/common/http_client.h"

namespace telvar::instancemetadata {

BaseClient::BaseClient(std::string endpoint, std::string imdsBaseUrl, base::Clock& clock, base::FileSystem& files)
    : clock_(clock),
      files_(files),
      expiryTime(clock.Now()),
      // The link-local service is reached directly, never through a proxy.
      httpClient(std::make_shared<cloudclient::HTTPClient>(
          cloudclient::kMetadataClientTimeout, cloudclient::Transport{.proxy = cloudclient::ProxyMode::None})),
      imdsEndpoint(std::move(endpoint)),
      imdsBaseUrl_(std::move(imdsBaseUrl)) {}

Fetched BaseClient::Get() {
  // A configured file takes precedence over the cache and is read again on each call.
  const std::string& file = configutil::Flags().metadataConfig;
  if (!file.empty()) return fromFile(file);
  // The copy expires at exactly 60 seconds: one fetched at second 100 is served at 159 and fetched
  // again at 160.
  if (!metadata.empty() && clock_.Now() < expiryTime) return {metadata, std::nullopt};
  auto err = refreshMetadata();
  return {metadata, err};
}

Fetched BaseClient::fromFile(const std::string& path) {
  if (auto st = files_.Stat(path); !st) {
    LOGF("metadata file doesn't exist, {}", path);
    return {metadata, st.error()};
  }
  auto bytes = files_.ReadFile(path);
  if (!bytes) {
    LOGF("failed to read instance metadata from file {}", path);
    return {metadata, bytes.error()};
  }
  // The expiry time is left alone, since the file path does not consult it.
  metadata = std::move(*bytes);
  return {metadata, std::nullopt};
}

std::optional<base::Error> BaseClient::refreshMetadata() {
  auto resp = v2EndpointGet();
  // Any version-2 failure, whether in transport or by status, leads to version 1. If both fail,
  // the caller gets the version-1 error and the other one appears just in the log.
  if (!resp) {
    resp = v1EndpointGet();
    if (!resp) return resp.error();
  }
  auto body = cloudclient::ReadBody(**resp);
  if (!body) return body.error();
  metadata = std::move(*body);
  // The expiry moves only after a full success, so after a failed refresh of an expired copy the
  // next Get() tries the service again.
  expiryTime = clock_.Now() + kCacheFor;
  return std::nullopt;
}

base::Result<std::shared_ptr<cloudclient::HTTPResponse>> BaseClient::v2EndpointGet() {
  return endpointGet(imdsBaseUrl_ + "/kvx/v2", true);
}

base::Result<std::shared_ptr<cloudclient::HTTPResponse>> BaseClient::v1EndpointGet() {
  return endpointGet(imdsBaseUrl_ + "/kvx/v1", false);
}

// On 200 the response is returned with its body still unread, and refreshMetadata() reads it. Any
// other status becomes an error, and the body is closed here because the caller never receives the
// response.
base::Result<std::shared_ptr<cloudclient::HTTPResponse>> BaseClient::endpointGet(const std::string& base, bool bearer) {
  std::string url = base + "/" + imdsEndpoint;
  auto parsed = cloudclient::ParseURL(url);
  if (!parsed) {
    LOGF("failed to create request for {}", url);
    return base::Fail(parsed.error());
  }
  cloudclient::HTTPRequest req;
  req.method = "GET";
  req.url = *parsed;
  if (bearer) req.header.Set("Authorization", kAuthorizationValue);
  auto resp = httpClient->Do(req);
  if (!resp) {
    LOGF("failed to get response from {}, err: {}", url, resp.error());
    return resp;
  }
  if ((*resp)->statusCode == 200) {
    LOGF("fetched metadata from {} , status {}", url, (*resp)->status);
    return resp;
  }
  cloudclient::CloseBodyIfValid(*resp);
  LOGF("failed to get metadata from {} , status {}", url, (*resp)->status);
  return base::Failf("failed to get metadata from {} , status {}", url, (*resp)->status);
}

}  // namespace telvar::instancemetadata
