// The object storage operation the rollout uses, behind an interface so the
// rollout logic is tested without HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/error.h"
#include "agent/common/base/io.h"

namespace objectstorage {

struct GetObjectRequest {
  std::optional<std::string> NamespaceName;  // path "namespaceName", mandatory
  std::optional<std::string> BucketName;     // path "bucketName", mandatory
  std::optional<std::string> ObjectName;     // path "objectName", mandatory
};

struct GetObjectResponse {
  int StatusCode = 0;                     // status of the raw HTTP response
  std::unique_ptr<base::Reader> Content;  // the open body; the caller reads it to the end
  std::string KvxRequestId;               // header "kvx-request-id"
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
