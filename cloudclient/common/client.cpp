/*
 * Builds clients for signed HTTP calls and carries those calls out. NewClientWithConfig checks a
 * configuration provider, makes a signer from it and joins signer and transport through
 * newBaseClient. CallWithDetails then works on its own copy of the request: prepareRequest sets
 * date and address, the interceptor may add headers, the signer signs, and the dispatcher sends.
 * The order matters, because anything that changes a signed header has to run before Sign.
 * Statuses 400 to 599 return a response together with an error; earlier failures return an error
 * alone.
 */
#include "cloudclient/common/client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "agent/common/base/clock.h"
#include "agent/common/base/text.h"
#include "cloudclient/common/dump.h"
#include "cloudclient/common/errors.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/http_time.h"
#include "cloudclient/common/log.h"

namespace telvar::cloudclient {
namespace {

constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// Added to the clock reading in newBaseClient, so that two clients built at the same reading still
// get different seeds.
std::atomic<uint64_t> seedCounter{0};

}  // namespace

std::string UserAgent() {
  return fmt::format("{}/{} (linux/{}; g++/{}.{}.{})", kSDKProduct, kSDKVersion, kArchitecture, __GNUC__,
                     __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

HTTPRequest MakeDefaultHTTPRequest(std::string method, std::string path, base::Clock& clock) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url.path = std::move(path);
  r.header.Set("Content-Length", "0");
  // Only a first value: prepareRequest replaces it, so a request built early is still dated at the
  // time of its call.
  r.header.Set("Date", FormatHTTPDate(clock.Now()));
  r.header.Set("kvx-client-info", fmt::format("{}/{}", kSDKProduct, kSDKVersion));
  r.header.Set("Accept", "*/*");
  return r;
}

BaseClient newBaseClient(std::shared_ptr<HTTPRequestSigner> signer, std::shared_ptr<HTTPRequestDispatcher> dispatcher,
                         base::Clock& clock) {
  // Jitter elsewhere draws from the ordinary generator; give each client's
  // process state a fresh seed.
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The cast to unsigned keeps the fast-changing low bits. srand acts on the whole process, so
  // each new client restarts the sequence for every user of rand.
  std::srand(static_cast<unsigned>(static_cast<uint64_t>(ns) + seedCounter.fetch_add(1)));
  BaseClient c;
  c.httpClient = std::move(dispatcher);
  c.signer = std::move(signer);
  c.userAgent = UserAgent();
  c.configuration.clock = &clock;
  return c;
}

base::Result<bool> IsConfigurationProviderValid(ConfigurationProvider& provider) {
  if (auto r = provider.TenancyQRN(); !r) return base::Fail(r.error());
  if (auto r = provider.UserQRN(); !r) return base::Fail(r.error());
  if (auto r = provider.KeyFingerprint(); !r) return base::Fail(r.error());
  if (auto r = provider.Region(); !r) return base::Fail(r.error());
  if (auto r = provider.KeyID(); !r) return base::Fail(r.error());
  if (auto r = provider.PrivateRSAKey(); !r) return base::Fail(r.error());
  return true;
}

base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider, base::Clock& clock) {
  if (!provider) return base::Fail("can not create client, bad configuration: no configuration provider");
  if (auto valid = IsConfigurationProviderValid(*provider); !valid) {
    return base::Failf("can not create client, bad configuration: {}", valid.error());
  }
  auto signer = DefaultRequestSigner(provider);
  // The client shares this signer object, so the header name added to it further down takes effect
  // for the client too.
  BaseClient client = newBaseClient(signer, std::make_shared<HTTPClient>(kDefaultClientTimeout), clock);
  auto auth = provider->AuthType();
  if (auth && auth->oboToken) {
    // The token is a credential: its text never goes to a log.
    SDK_DEBUGF("authConfig's authType is {}, and token content is {}", auth->authType, kRedacted);
    std::string token = *auth->oboToken;
    client.interceptor = [token](HTTPRequest& r) -> base::Result<void> {
      r.header.Set("kvx-obo-token", token);
      return {};
    };
    // The interceptor runs before Sign, so the header is present when the signer needs it. Without
    // this entry the token would be sent but not covered by the signature.
    signer->genericHeaders.push_back("kvx-obo-token");
  }
  return client;
}

base::Result<void> prepareRequest(HTTPRequest& request, const BaseClient& client) {
  if (client.userAgent.empty()) return base::Fail("user agent can not be blank");
  if (client.configuration.clock == nullptr) return base::Fail("no clock");
  request.header.Set("User-Agent", client.userAgent);
  request.header.Set("Date", FormatHTTPDate(client.configuration.clock->Now()));
  std::string host = client.host;
  if (host.find("http") == std::string::npos) host = "https://" + host;
  auto parsed = ParseURL(host);
  if (!parsed) return base::Failf("host is invalid. {}", parsed.error());
  request.url.scheme = parsed->scheme;
  request.url.host = parsed->host;
  // With an empty basePath this is just a slash, which a path like /n/ns already contains, so it
  // stays unchanged.
  std::string base = "/" + client.basePath;
  if (request.url.path.find(base) == std::string::npos) {
    // With base path v1 and path a//./b the joined text is /v1/a//./b, which CleanPath reduces to
    // /v1/a/b. The test above keeps /v1/x509 from being prefixed twice.
    request.url.path = base::CleanPath(base + "/" + request.url.path);
  }
  return {};
}

CallResult CallWithDetails(const Context& ctx, const HTTPRequest& request, const BaseClient& client) {
  SDK_DEBUGF("Atempting to call downstream service");
  HTTPRequest req = request;
  req.context = ctx;
  if (auto r = prepareRequest(req, client); !r) return {nullptr, r.error()};
  if (client.interceptor) {
    if (auto r = client.interceptor(req); !r) return {nullptr, r.error()};
  }
  if (!client.signer) return {nullptr, base::Error("no request signer")};
  if (auto r = client.signer->Sign(req); !r) return {nullptr, r.error()};

  // A small streamed body is taken into memory so that it can be dumped.
  if (req.body && !req.BodyBytes() && req.contentLength >= 0 && req.contentLength <= kMaxBodyLenForDebug) {
    // Not tied to the log level, since a refused call dumps the request at info level as well. A
    // read error ends the call before sending.
    auto all = base::ReadAll(*req.body);
    if (!all) return {nullptr, all.error()};
    req.body = std::make_shared<BytesBody>(std::move(*all));
  }
  if (IfDebug()) SDK_DEBUGF("Dump Request {}", DumpRequest(req, IfVerbose()));

  if (!client.httpClient) return {nullptr, base::Error("no HTTP client")};
  auto resp = client.httpClient->Do(req);
  if (!resp) {
    SDK_INFOF("{}", resp.error());
    return {nullptr, resp.error()};
  }
  std::shared_ptr<HTTPResponse> response = *resp;
  if (response->statusCode >= 400 && response->statusCode <= 599) {
    // The error body is small: take it into memory so that it can be both
    // dumped and decoded.
    std::string body;
    std::optional<base::Error> readErr;
    if (auto all = ReadBody(*response); all) {
      body = std::move(*all);
    } else {
      readErr = all.error();
    }
    if (IfInfo()) {
      SDK_INFOF("Dump Request {}", DumpRequest(req, true));
      SDK_INFOF("Dump Response {}", DumpResponse(*response, readErr ? nullptr : &body));
    }
    // Building the failure reads a body, so it gets a copy of the response with its own reader,
    // and the caller's response is not drained by it.
    auto replay = std::make_shared<HTTPResponse>(*response);
    if (readErr) {
      // Lets newServiceFailureFromResponse meet the original read error when it reads the body,
      // instead of seeing an empty one.
      struct Failing : base::Reader {
        base::Error err;
        explicit Failing(base::Error e) : err(std::move(e)) {}
        base::Result<size_t> Read(char*, size_t) override { return base::Fail(err); }
      };
      replay->body = std::make_shared<Failing>(*readErr);
    } else {
      replay->body = std::make_shared<BytesBody>(body);
    }
    servicefailure failure = newServiceFailureFromResponse(*replay);
    // Replaces the reader drained above with a fresh one for the caller. After a failed read, body
    // is still empty, so the caller gets an empty body.
    response->body = std::make_shared<BytesBody>(std::move(body));
    return {response, failure.AsError()};
  }
  if (IfDebug()) SDK_DEBUGF("Dump Response {}", DumpResponse(*response, nullptr));
  return {response, std::nullopt};
}

CallResult Call(const Context& ctx, const HTTPRequest& request, const BaseClient& client) {
  return CallWithDetails(ctx, request, client);
}

}  // namespace telvar::cloudclient
