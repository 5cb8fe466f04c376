// The REST client every cloud call goes through: it stamps the standard
// headers on a request, signs it, sends it, and turns refused answers
// (400-599) into a servicefailure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "cloudclient/common/configuration.h"
#include "cloudclient/common/context.h"
#include "cloudclient/common/http.h"
#include "cloudclient/common/retry.h"
#include "cloudclient/common/signer.h"

namespace telvar::cloudclient {

struct ClientConfiguration {
  std::optional<cloudclient::RetryPolicy> retryPolicy;
  // Dates every request and times the waits between attempts; must outlive
  // the client. newBaseClient sets it.
  base::Clock* clock = nullptr;
};

// A plain record, copied into every call.
struct BaseClient {
  std::shared_ptr<HTTPRequestDispatcher> httpClient;
  std::shared_ptr<HTTPRequestSigner> signer;
  // Run on every request before signing.
  std::function<base::Result<void>(HTTPRequest&)> interceptor;
  // "https://" + host name, or a bare host name.
  std::string host;
  std::string userAgent;
  // Put ahead of every request path ("v1/x509" for the federation service).
  std::string basePath;
  ClientConfiguration configuration;
};

// What a call returns: the response when one arrived (also for refused
// calls), and the error when the call failed.
struct CallResult {
  std::shared_ptr<HTTPResponse> response;
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

// The library's product token and version, in kvx-client-info and the user agent.
inline constexpr const char* kSDKProduct = "qelm-sdk-cpp";
inline constexpr const char* kSDKVersion = "27.0.0";

// "<product>/27.0.0 (linux/amd64; g++/12.2.0)"
std::string UserAgent();

// A request with the default headers: Content-Length 0, Date (now on clock),
// kvx-client-info and Accept, and no body.
HTTPRequest MakeDefaultHTTPRequest(std::string method, std::string path, base::Clock& clock);

// A client around signer and dispatcher with the user agent set, telling the
// time by clock.
BaseClient newBaseClient(std::shared_ptr<HTTPRequestSigner> signer, std::shared_ptr<HTTPRequestDispatcher> dispatcher,
                         base::Clock& clock);

// Asks the provider every question in order (tenancy, user, fingerprint,
// region, key id, private key); the first error makes it invalid.
base::Result<bool> IsConfigurationProviderValid(ConfigurationProvider& provider);

// A client signing with the provider's key under the default header lists,
// over an HTTP client with a 60-second limit. A delegation token from the
// provider is sent and signed as "kvx-obo-token".
base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider, base::Clock& clock);

// Stamps User-Agent and Date (by the client's clock) and points the request
// at client.host and under client.basePath.
base::Result<void> prepareRequest(HTTPRequest& request, const BaseClient& client);

// Prepares, intercepts, signs and sends a copy of request bound to ctx.
CallResult CallWithDetails(const Context& ctx, const HTTPRequest& request, const BaseClient& client);
// The same with the client's own signer.
CallResult Call(const Context& ctx, const HTTPRequest& request, const BaseClient& client);

}  // namespace telvar::cloudclient
