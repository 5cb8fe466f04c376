// The HTTP client every cloud call goes through: libcurl underneath, one
// transfer per request, the body streamed from the live transfer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/duration.h"
#include "agent/common/base/mutex.h"
#include "cloudclient/common/http.h"

namespace telvar::cloudclient {

enum class ProxyMode {
  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either case); loopback hosts are
  // never proxied.
  Environment,
  // Direct connections only (the metadata service).
  None,
};

// How a client reaches its peers. A default transport trusts the system
// store and takes proxies from the environment.
struct Transport {
  ProxyMode proxy = ProxyMode::Environment;
  // When set, TLS peers are checked against exactly these PEM certificates
  // (the system store is left out).
  std::optional<std::string> caPool = std::nullopt;
};

class HTTPClient : public HTTPRequestDispatcher {
 public:
  // timeout bounds each request as a whole: connecting, the headers and the
  // reading of the body. Zero means no limit.
  explicit HTTPClient(base::Duration timeout = base::Duration::zero(), Transport transport = {});

  base::Result<std::shared_ptr<HTTPResponse>> Do(const HTTPRequest& request) override;

  base::Duration Timeout() const;
  void SetTimeout(base::Duration timeout);
  cloudclient::Transport Transport() const;
  // Replaces the transport; requests already under way keep the old one.
  void SetTransport(cloudclient::Transport transport);

 private:
  mutable base::Mutex mu_;
  base::Duration timeout_ TELVAR_GUARDED_BY(mu_);
  cloudclient::Transport transport_ TELVAR_GUARDED_BY(mu_);
};

// Whole-request limits of the clients of this program.
inline constexpr base::Duration kDefaultClientTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kMetadataClientTimeout = std::chrono::seconds(10);

}  // namespace telvar::cloudclient
