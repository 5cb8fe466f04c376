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
#include "cloudclient/common/retry.h"

namespace objectstorage {

struct RequestMetadata {
  std::optional<common::RetryPolicy> RetryPolicy;
};

struct GetObjectRequest {
  std::optional<std::string> NamespaceName;  // path "namespaceName", mandatory
  std::optional<std::string> BucketName;     // path "bucketName", mandatory
  std::optional<std::string> ObjectName;     // path "objectName", mandatory; "/" stays a separator
  std::optional<std::string> VersionId;      // query "versionId"
  std::optional<std::string> IfMatch;        // header "if-match"
  std::optional<std::string> IfNoneMatch;    // header "if-none-match"
  std::optional<std::string> KvxClientRequestId;  // header "kvx-client-request-id"
  std::optional<std::string> Range;               // header "range"
  std::optional<std::string> KvxSseCustomerAlgorithm;  // header "kvx-sse-customer-algorithm"
  std::optional<std::string> KvxSseCustomerKey;        // header "kvx-sse-customer-key"
  std::optional<std::string> KvxSseCustomerKeySha256;  // header "kvx-sse-customer-key-sha256"
  std::optional<std::string> HttpResponseContentDisposition;  // query "httpResponseContentDisposition"
  std::optional<std::string> HttpResponseCacheControl;        // query "httpResponseCacheControl"
  std::optional<std::string> HttpResponseContentType;         // query "httpResponseContentType"
  std::optional<std::string> HttpResponseContentLanguage;     // query "httpResponseContentLanguage"
  std::optional<std::string> HttpResponseContentEncoding;     // query "httpResponseContentEncoding"
  std::optional<base::TimePoint> HttpResponseExpires;         // query "httpResponseExpires"
  objectstorage::RequestMetadata RequestMetadata;             // not sent
};

struct GetObjectResponse {
  int StatusCode = 0;                     // status of the raw HTTP response
  std::unique_ptr<base::Reader> Content;  // the open body; the caller reads it to the end
  std::string KvxRequestId;               // header "kvx-request-id"

  std::shared_ptr<common::HTTPResponse> RawResponse;   // the response itself (its body is Content)
  std::optional<std::string> KvxClientRequestId;       // header "kvx-client-request-id"
  std::optional<std::string> ETag;                     // header "etag"
  std::map<std::string, std::string> KvxMeta;          // headers "kvx-meta-*", keyed by the rest, lower case
  std::optional<int64_t> ContentLength;                // header "content-length"
  std::optional<std::string> ContentRange;             // header "content-range"
  std::optional<std::string> ContentMd5;               // header "content-md5"
  std::optional<std::string> KvxMultipartMd5;          // header "kvx-multipart-md5"
  std::optional<std::string> ContentType;              // header "content-type"
  std::optional<std::string> ContentLanguage;          // header "content-language"
  std::optional<std::string> ContentEncoding;          // header "content-encoding"
  std::optional<std::string> CacheControl;             // header "cache-control"
  std::optional<std::string> ContentDisposition;       // header "content-disposition"
  std::optional<base::TimePoint> LastModified;         // header "last-modified", any HTTP date form
  std::optional<std::string> ArchivalState;            // header "archival-state"
  std::optional<base::TimePoint> TimeOfArchival;       // header "time-of-archival", RFC 3339
  std::optional<std::string> VersionId;                // header "version-id"
  std::optional<base::TimePoint> Expires;              // header "expires", RFC 3339
  bool IsNotModified = false;

  // For the retry machinery.
  std::shared_ptr<common::HTTPResponse> HTTPResponse() const { return RawResponse; }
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

}  // namespace objectstorage
