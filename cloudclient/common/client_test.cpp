/*
 * Tests the client from building it to the finished call, mostly against a local HTTP server. The
 * fixture's handler passes each request to examine, which rebuilds the signed text from what was
 * received and verifies it with the public key, so header, path or body changes made after signing
 * would show up. Tests set the provider, the status or the reply first, make one or more calls,
 * then compare the recorded arrivals and the CallResult. The plain ClientTest cases need no
 * server, and fake clocks keep dates fixed.
 */
#include "cloudclient/common/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <future>
#include <regex>

#include "agent/common/base/text.h"
#include "cloudclient/common/errors.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_configuration_provider.h"
#include "tests/support/http_server.h"
#include "tests/support/test_keys.h"

namespace telvar::cloudclient {
namespace {

using namespace std::chrono_literals;

// A user's credentials that sign with key.
std::shared_ptr<testsupport::FakeConfigurationProvider> userProvider(PrivateKey key) {
  auto p = std::make_shared<testsupport::FakeConfigurationProvider>();
  p->key = std::move(key);
  return p;
}

// What arrived at the server, and the verdict of an independent check of
// its signature.
struct Arrival {
  std::string method, target, body;
  httplib::Headers headers;
  std::string signedNames, keyId, algorithm;
  bool signatureValid = false;

  // Gives an empty string for a header that did not arrive, so a missing header shows up as a
  // failed comparison in the test.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Collects the quoted pairs of an Authorization value: keyId="k1",algorithm="rsa-sha256" gives two
// entries. Text between the pairs is skipped.
std::map<std::string, std::string> authorizationParams(const std::string& value) {
  std::map<std::string, std::string> out;
  static const std::regex param(R"re((\w+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(value.begin(), value.end(), param); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off afterwards: TQ==
// decodes to 3 bytes, less 2 for the two equals signs, which leaves the single byte M.
std::string b64decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

// Rebuilds the signing string from the request as received and checks the
// signature with the public key.
Arrival examine(const httplib::Request& req, EVP_PKEY* publicKey) {
  Arrival a;
  a.method = req.method;
  a.target = req.target;
  a.body = req.body;
  a.headers = req.headers;
  std::string auth = req.get_header_value("Authorization");
  EXPECT_TRUE(auth.starts_with("Signature version=\"1\",headers=\"")) << auth;
  auto params = authorizationParams(auth);
  a.signedNames = params["headers"];
  a.keyId = params["keyId"];
  a.algorithm = params["algorithm"];
  std::string signingString;
  std::istringstream names(a.signedNames);
  std::string name;
  // Follows the order of the signed list, because the signature depends on the order of the lines.
  // A GET of /n/ns gives the line "(request-target): get /n/ns"; lines are joined by newlines,
  // with none at the end.
  while (names >> name) {
    std::string value;
    if (name == "(request-target)") {
      value = base::ToLower(req.method) + " " + req.target;
    } else {
      value = req.get_header_value(name.c_str());
    }
    if (!signingString.empty()) signingString += "\n";
    signingString += name + ": " + value;
  }
  std::string sig = b64decode(params["signature"]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey);
  a.signatureValid =
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signingString.data()), signingString.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return a;
}

// Runs a local server that records and verifies each request, then answers with status_,
// responseBody_ and responseType_ as they stand at that moment. Tests therefore change those
// fields, or provider_, before making the call.
class SignedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testsupport::SharedRsaKey();
    std::string pub = testsupport::PublicKeyPem(key_.get());
    BIO* b = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
    publicKey_.reset(PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(b);
    provider_ = userProvider(key_);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      arrivals_.push_back(examine(req, publicKey_.get()));
      res.status = status_;
      res.set_header("kvx-request-id", "rid-42");
      res.set_content(responseBody_, responseType_);
    };
    srv_.server().Get(".*", handler);
    srv_.server().Post(".*", handler);
    srv_.Start();
  }

  // Builds a new client each time from provider_ as it is then. The host is filled in here because
  // NewClientWithConfig leaves it empty.
  BaseClient client() {
    auto c = NewClientWithConfig(provider_, clock_);
    EXPECT_TRUE(c) << c.error().message();
    c->host = srv_.url();
    return *c;
  }

  // Requests are dated by the client's clock, never the machine's.
  testsupport::FakeClock clock_{std::chrono::sys_days{std::chrono::May / 1 / 2024} + 12h + 30min + 45s};
  testsupport::PKey key_;
  std::shared_ptr<EVP_PKEY> publicKey_;
  std::shared_ptr<testsupport::FakeConfigurationProvider> provider_;
  testsupport::HttpServer srv_;
  std::vector<Arrival> arrivals_;
  int status_ = 200;
  std::string responseBody_ = "{}";
  std::string responseType_ = "application/json";
};

// The path is given with a plain space, but the signature is checked against the target as
// received, %20 included, so signing the unescaped path would fail.
TEST_F(SignedCallTest, GetSignsDateTargetAndHostWithTheEscapedPath) {
  HTTPRequest req = MakeDefaultHTTPRequest("GET", "/n/ns/b/bucket/o/my object.rpm", clock_);
  auto r = CallWithDetails(Context::Background(), req, client());
  ASSERT_TRUE(r.ok()) << r.err->message();
  ASSERT_EQ(arrivals_.size(), 1u);
  const Arrival& a = arrivals_[0];
  EXPECT_EQ(a.target, "/n/ns/b/bucket/o/my%20object.rpm");
  EXPECT_EQ(a.signedNames, "date (request-target) host");
  EXPECT_EQ(a.keyId, provider_->keyId);
  EXPECT_EQ(a.algorithm, "rsa-sha256");
  EXPECT_TRUE(a.signatureValid);
  EXPECT_EQ(a.header("User-Agent"), UserAgent());
  EXPECT_EQ(a.header("kvx-client-info"), "qelm-sdk-cpp/27.0.0");
  EXPECT_EQ(a.header("Accept"), "*/*");
  EXPECT_EQ(a.header("Date"), "Wed, 01 May 2024 12:30:45 GMT");
}

// The default Content-Length of 0 has to be replaced before signing: the body here is 41 bytes.
// The expected digest is computed from the bytes the server received.
TEST_F(SignedCallTest, PostSignsTheBodyHeadersOverTheBytesSent) {
  HTTPRequest req = MakeDefaultHTTPRequest("POST", "/v1/x509", clock_);
  req.SetBody(R"({"certificate":"MIIB","publicKey":"MIIC"})");
  req.header.Set("Content-Type", "application/json");
  auto r = CallWithDetails(Context::Background(), req, client());
  ASSERT_TRUE(r.ok()) << r.err->message();
  const Arrival& a = arrivals_.at(0);
  EXPECT_EQ(a.signedNames, "date (request-target) host content-length content-type x-content-sha256");
  EXPECT_TRUE(a.signatureValid);
  EXPECT_EQ(a.body, R"({"certificate":"MIIB","publicKey":"MIIC"})");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("x-content-sha256"), Base64Encode(SHA256(a.body)));
}

// SetBody is not called, yet the body headers must still be sent. The expected digest is the
// SHA-256 of zero bytes.
TEST_F(SignedCallTest, EmptyPostIsSignedWithZeroLengthAndTheEmptyDigest) {
  HTTPRequest req = MakeDefaultHTTPRequest("POST", "/actions/ping", clock_);
  auto r = CallWithDetails(Context::Background(), req, client());
  ASSERT_TRUE(r.ok()) << r.err->message();
  const Arrival& a = arrivals_.at(0);
  EXPECT_TRUE(a.signatureValid);
  EXPECT_EQ(a.header("Content-Length"), "0");
  EXPECT_EQ(a.header("x-content-sha256"), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// The client is assembled by hand because NewClientWithConfig would use the default header list,
// which includes host. An empty request path is covered too: it joins with the base path to
// /v1/x509/, and cleaning drops the last slash.
TEST_F(SignedCallTest, FederationHeaderListLeavesOutHost) {
  BaseClient c = newBaseClient(RequestSignerWithHeaders(provider_, FederationGenericHeaders(), DefaultBodyHeaders()),
                               std::make_shared<HTTPClient>(kDefaultClientTimeout), clock_);
  c.host = srv_.url();
  c.basePath = "v1/x509";
  HTTPRequest req = MakeDefaultHTTPRequest("POST", "", clock_);
  req.SetBody("{}");
  auto r = CallWithDetails(Context::Background(), req, c);
  ASSERT_TRUE(r.ok()) << r.err->message();
  const Arrival& a = arrivals_.at(0);
  EXPECT_EQ(a.target, "/v1/x509");
  EXPECT_EQ(a.signedNames, "date (request-target) content-length content-type x-content-sha256");
  EXPECT_TRUE(a.signatureValid);
}

TEST_F(SignedCallTest, DelegationTokenIsSentSignedAndNeverLogged) {
  const std::string token = "delegation-token-value-123";
  const std::string securityToken = "ST$security-token-value-456";
  provider_->auth = AuthConfig{"instance_principle_delegation_token", true, token};
  // The key id travels in the Authorization header, which a request dump could show, so the log
  // checks below search for this value too.
  provider_->keyId = securityToken;
  std::vector<std::string> lines;
  SetLogLevelForTest(LogLevel::Verbose);
  // The sink refers to the local vector, so it must be removed before lines goes out of scope.
  // Setting it before client() runs also catches the line logged while the client is built.
  SetLogSinkForTest([&](LogLevel, std::string_view l) { lines.emplace_back(l); });
  status_ = 404;  // refused calls dump request and response at info level
  responseBody_ = R"({"code":"NotFound","message":"no such object"})";
  auto r = CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/n/ns", clock_), client());
  // Reset ahead of the assertions, because a failing ASSERT returns at once and would leave the
  // sink referring to a destroyed vector.
  SetLogSinkForTest(nullptr);
  SetLogLevelForTest(LogLevel::None);

  ASSERT_FALSE(r.ok());
  const Arrival& a = arrivals_.at(0);
  EXPECT_EQ(a.header("kvx-obo-token"), token);
  EXPECT_EQ(a.signedNames, "date (request-target) host kvx-obo-token");
  EXPECT_EQ(a.keyId, securityToken);
  EXPECT_TRUE(a.signatureValid);
  // Proves that logging really took place; without it, the searches for leaked text would also
  // pass on an empty log.
  bool sawTokenLine = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("security-token-value"), std::string::npos) << l;
    if (l.starts_with("authConfig's authType is instance_principle_delegation_token, and token content is "))
      sawTokenLine = true;
  }
  EXPECT_TRUE(sawTokenLine);
}

// Each refused call must give both the response and an error that IsServiceError recognizes. The
// third body is not JSON, so the service code becomes BadErrorResponse and the message quotes the
// body.
TEST_F(SignedCallTest, RefusedCallsBecomeServiceFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // exact text, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {404, R"({"code":"NotFound","message":"x"})",
       "Service error:NotFound. x. http status code: 404. Kvx request id: rid-42"},
      {503, R"({"code":"Busy","message":"try later"})",
       "Service error:Busy. try later. http status code: 503. Kvx request id: rid-42"},
      {404, "<html>gone</html>", "Service error:BadErrorResponse. Failed to parse json from response body due to: *"},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    responseBody_ = c.body;
    auto r = CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/n/ns/b/b1/o/x", clock_), client());
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, c.status);
    const std::string& text = r.err->message();
    // The parser's own wording in the middle is left open: the start is compared without the star,
    // and the tail is searched for separately.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << text;
      EXPECT_NE(text.find(". With response body <html>gone</html>.. http status code: 404. Kvx request id: rid-42"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    auto failure = IsServiceError(*r.err);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->GetHTTPStatusCode(), c.status);
    EXPECT_EQ(failure->GetKvxRequestID(), "rid-42");
  }
}

// CallWithDetails treats only 400 to 599 as refusals, and a 302 must reach the caller as it is.
TEST_F(SignedCallTest, RedirectsAndOtherNonErrorStatusesCountAsSuccess) {
  for (int status : {200, 204, 302, 304}) {
    status_ = status;
    auto r = CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/n/ns", clock_), client());
    EXPECT_TRUE(r.ok()) << status;
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, status);
  }
}

// Building a client already asks for the private key, so the key error is set afterwards. The
// signer meets it at call time, and the empty arrivals_ shows that nothing was sent.
TEST_F(SignedCallTest, SigningFailuresStopTheCall) {
  auto c = client();  // built while the key is fine
  provider_->keyError = base::Error("failed to get private key: no token");
  auto r = CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/n/ns", clock_), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "failed to get private key: no token");
  EXPECT_TRUE(arrivals_.empty());
}

TEST(ClientTest, InvalidProviderIsRefused) {
  auto p = userProvider(testsupport::SharedRsaKey());
  p->regionError = base::Error("region configuration is missing from file, nor for QELM_REGION env var");
  testsupport::FakeClock clock;
  auto c = NewClientWithConfig(p, clock);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "can not create client, bad configuration: region configuration is missing from file, nor for QELM_REGION "
            "env var");
}

// The cases cover a bare host, which gets https in front, a host that keeps its http scheme, an
// empty path that becomes the base path, a path already under the base, and a//./b under v1, which
// is cleaned to /v1/a/b.
TEST(ClientTest, PrepareRequestPointsTheRequestAtTheHost) {
  struct Case {
    std::string host, basePath, path;
    std::string wantURL;
  };
  const std::vector<Case> cases = {
      {"objectstorage.us-harbor-1.qelmcloud.com", "", "/n/ns", "https://objectstorage.us-harbor-1.qelmcloud.com/n/ns"},
      {"http://127.0.0.1:8080", "", "/n/ns", "http://127.0.0.1:8080/n/ns"},
      {"https://auth.us-harbor-1.qelmcloud.com", "v1/x509", "", "https://auth.us-harbor-1.qelmcloud.com/v1/x509"},
      {"https://auth.example", "v1/x509", "/v1/x509", "https://auth.example/v1/x509"},
      {"https://auth.example", "v1", "a//./b", "https://auth.example/v1/a/b"},
  };
  testsupport::FakeClock clock;
  for (const auto& c : cases) {
    BaseClient client = newBaseClient(nullptr, nullptr, clock);
    client.host = c.host;
    client.basePath = c.basePath;
    HTTPRequest r = MakeDefaultHTTPRequest("GET", c.path, clock);
    ASSERT_TRUE(prepareRequest(r, client));
    EXPECT_EQ(r.url.String(), c.wantURL) << c.host;
    EXPECT_EQ(r.header.Get("User-Agent"), UserAgent());
  }
  BaseClient blank = newBaseClient(nullptr, nullptr, clock);
  blank.userAgent = "";
  HTTPRequest r = MakeDefaultHTTPRequest("GET", "/", clock);
  auto err = prepareRequest(r, blank);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "user agent can not be blank");

  // A default BaseClient has no clock. The user agent is filled in because it is checked first and
  // would otherwise hide the clock error.
  BaseClient undated;
  undated.userAgent = UserAgent();
  err = prepareRequest(r, undated);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no clock");
}

TEST(ClientTest, UserAgentLayout) {
  EXPECT_TRUE(std::regex_match(UserAgent(), std::regex(R"(qelm-sdk-cpp/27\.0\.0 \(linux/\w+; g\+\+/\d+\.\d+\.\d+\))")))
      << UserAgent();
}

TEST(ClientTest, TransportFailureHasNoResponse) {
  testsupport::FakeClock clock;
  BaseClient c = newBaseClient(DefaultRequestSigner(userProvider(testsupport::SharedRsaKey())),
                               std::make_shared<HTTPClient>(2s), clock);
  // Nothing is expected to listen on port 1, so the connection fails without an HTTP answer. Only
  // the start of the message is compared, as the rest depends on the cause.
  c.host = "http://127.0.0.1:1";
  auto r = CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/x", clock), c);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(r.err->message().starts_with("Get \"http://127.0.0.1:1/x\": ")) << r.err->message();
}

}  // namespace
}  // namespace telvar::cloudclient
