// The part both metadata clients share: fetching one document from the
// instance metadata service (version 2 first, then version 1), keeping the
// last copy for 60 seconds, or reading it from the metadata-config file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/file_system.h"
#include "cloudclient/common/http.h"

namespace telvar::instancemetadata {

// The header the version-2 paths require.
inline constexpr const char* kAuthorizationValue = "Bearer Vexlin";
inline constexpr base::Duration kCacheFor = std::chrono::seconds(60);

// Document bytes together with the error of the attempt that produced them:
// after a failed refresh the bytes are the earlier (stale) copy.
struct Fetched {
  std::string bytes;
  std::optional<base::Error> error;
};

// Not safe for use from two tasks at once.
class BaseClient {
 public:
  // imdsEndpoint: "instance/" or "identity/"; imdsBaseUrl: the service's
  // root; files: where the document named by the metadata-config flag is read.
  BaseClient(std::string imdsEndpoint, std::string imdsBaseUrl, base::Clock& clock, base::FileSystem& files);

  Fetched Get();
  Fetched fromFile(const std::string& path);
  std::optional<base::Error> refreshMetadata();
  base::Result<std::shared_ptr<cloudclient::HTTPResponse>> v2EndpointGet();
  base::Result<std::shared_ptr<cloudclient::HTTPResponse>> v1EndpointGet();

  // Tests: a client with another time limit.
  void SetHTTPClient(std::shared_ptr<cloudclient::HTTPRequestDispatcher> client) { httpClient = std::move(client); }

 private:
  base::Result<std::shared_ptr<cloudclient::HTTPResponse>> endpointGet(const std::string& base, bool bearer);

  base::Clock& clock_;
  base::FileSystem& files_;
  base::TimePoint expiryTime;
  std::shared_ptr<cloudclient::HTTPRequestDispatcher> httpClient;
  std::string imdsEndpoint;
  std::string imdsBaseUrl_;
  std::string metadata;
};

}  // namespace telvar::instancemetadata
