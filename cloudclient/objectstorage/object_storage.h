// The object storage operation the rollout uses, behind an interface so the
// rollout logic is tested without HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "cloudclient/common/http.h"
#include "cloudclient/common/http_time.h"
#include "cloudclient/common/retry.h"

namespace telvar::objectstorage {

struct RequestMetadata {
  std::optional<cloudclient::RetryPolicy> retryPolicy;
};

struct GetObjectRequest {
  std::optional<std::string> namespaceName;                   // path "namespaceName", mandatory
  std::optional<std::string> bucketName;                      // path "bucketName", mandatory
  std::optional<std::string> objectName;                      // path "objectName", mandatory; "/" stays a separator
  std::optional<std::string> versionId;                       // query "versionId"
  std::optional<std::string> ifMatch;                         // header "if-match"
  std::optional<std::string> ifNoneMatch;                     // header "if-none-match"
  std::optional<std::string> kvxClientRequestId;              // header "kvx-client-request-id"
  std::optional<std::string> range;                           // header "range"
  std::optional<std::string> kvxSseCustomerAlgorithm;         // header "kvx-sse-customer-algorithm"
  std::optional<std::string> kvxSseCustomerKey;               // header "kvx-sse-customer-key"
  std::optional<std::string> kvxSseCustomerKeySha256;         // header "kvx-sse-customer-key-sha256"
  std::optional<std::string> httpResponseContentDisposition;  // query "httpResponseContentDisposition"
  std::optional<std::string> httpResponseCacheControl;        // query "httpResponseCacheControl"
  std::optional<std::string> httpResponseContentType;         // query "httpResponseContentType"
  std::optional<std::string> httpResponseContentLanguage;     // query "httpResponseContentLanguage"
  std::optional<std::string> httpResponseContentEncoding;     // query "httpResponseContentEncoding"
  std::optional<base::TimePoint> httpResponseExpires;         // query "httpResponseExpires"
  objectstorage::RequestMetadata requestMetadata;             // not sent
};

struct GetObjectResponse {
  int statusCode = 0;                     // status of the raw HTTP response
  std::unique_ptr<base::Reader> content;  // the open body; the caller reads it to the end
  std::string kvxRequestId;               // header "kvx-request-id"

  std::shared_ptr<cloudclient::HTTPResponse> rawResponse;  // the response itself (its body is Content)
  std::optional<std::string> kvxClientRequestId;           // header "kvx-client-request-id"
  std::optional<std::string> etag;                         // header "etag"
  std::map<std::string, std::string> kvxMeta;              // headers "kvx-meta-*", keyed by the rest, lower case
  std::optional<int64_t> contentLength;                    // header "content-length"
  std::optional<std::string> contentRange;                 // header "content-range"
  std::optional<std::string> contentMd5;                   // header "content-md5"
  std::optional<std::string> kvxMultipartMd5;              // header "kvx-multipart-md5"
  std::optional<std::string> contentType;                  // header "content-type"
  std::optional<std::string> contentLanguage;              // header "content-language"
  std::optional<std::string> contentEncoding;              // header "content-encoding"
  std::optional<std::string> cacheControl;                 // header "cache-control"
  std::optional<std::string> contentDisposition;           // header "content-disposition"
  std::optional<cloudclient::Time> lastModified;           // header "last-modified", any HTTP date form
  std::optional<std::string> archivalState;                // header "archival-state"
  std::optional<cloudclient::Time> timeOfArchival;         // header "time-of-archival", RFC 3339
  std::optional<std::string> versionId;                    // header "version-id"
  std::optional<cloudclient::Time> expires;                // header "expires", RFC 3339
  bool isNotModified = false;

  // For the retry machinery.
  std::shared_ptr<cloudclient::HTTPResponse> HTTPResponse() const { return rawResponse; }
};

// A refused call (4xx/5xx) fails with an Error whose service() carries the
// status code and request id; a transport failure has no service().
class ObjectGetter {
 public:
  virtual ~ObjectGetter() = default;
  virtual base::Result<GetObjectResponse> GetObject(const GetObjectRequest& request) = 0;
  // The endpoint, "https://" + host name; the owner may replace it.
  virtual void SetHost(const std::string& host) = 0;
  virtual std::string Host() const = 0;
};

}  // namespace telvar::objectstorage
