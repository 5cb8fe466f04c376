// Instance-principal credentials against the local cloud's metadata and
// federation services on 127.0.0.1. Federation answers only a request whose
// signature verifies under the instance certificate's key, whose date is
// fresh and whose digest matches the body; a token it issued is what object
// storage later checks signatures against.
#include "agent/qelm/auth/configuration.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/logger/logger.h"
#include "tests/support/local_cloud.h"
#include "tests/support/test_keys.h"
#include "tools/devcloud/crypto.h"

namespace telvar::auth {
namespace {

using namespace std::chrono_literals;

// The tenancy in the local cloud's instance certificate.
constexpr const char* kTenancy = "qrn.tenancy.qx1..aaaaaaaadevcloudtenancy";

// An instance in a region the client knows by name, so no region lookup
// joins the metadata requests.
testsupport::LocalCloudOptions knownRegion() {
  testsupport::LocalCloudOptions options;
  options.samples.region = "us-harbor-1";
  options.samples.regionIdentifier = "us-harbor-1";
  return options;
}

// gtest builds a new fixture object for each test, so arrivals, faults and recorded sleeps in
// cloud_ start empty and cannot leak from one test into the next.
class InstancePrincipalTest : public ::testing::Test {
 protected:
  // Set-up reads the region and the leaf certificate from the metadata service but makes no
  // federation call. A failed set-up is recorded here and comes back as null, so a test that must
  // stop on it asserts the pointer itself.
  std::shared_ptr<cloudclient::ConfigurationProvider> provider() {
    auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud_.settings, cloud_.clock, cloud_.random);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  std::vector<devcloud::Arrival> federationCalls() { return cloud_.cloud.Arrivals("/v1/x509"); }
  std::string pki(const std::string& file) { return base::ReadFile(cloud_.cloud.dir() + "/pki/" + file).value(); }
  void setFaults(devcloud::Faults faults) { cloud_.cloud.cloud().SetFaults(std::move(faults)); }

  testsupport::CloudFixture cloud_{knownRegion()};
};

// Follows one exchange from end to end. Set-up alone must not reach federation; the first KeyID()
// triggers the renewal, and the recorded arrival then shows how the request was signed and what
// its body held.
TEST_F(InstancePrincipalTest, FederationRequestIsSignedWithTheLeafKeyUnderTheFedX509KeyId) {
  auto p = provider();
  ASSERT_TRUE(p);
  EXPECT_TRUE(federationCalls().empty());  // no token before the first question

  auto keyId = p->KeyID();
  ASSERT_TRUE(keyId) << keyId.error().message();
  auto calls = federationCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.status, 200);
  // The expected ID is rebuilt from the PEM file the local cloud serves, so a fingerprint taken
  // over another certificate, such as the intermediate, would not match.
  EXPECT_EQ(call.keyId, std::string(kTenancy) + "/fed-x509/" + testsupport::Sha1Fingerprint(pki("leaf.pem")));
  EXPECT_EQ(call.signedHeaders, (std::vector<std::string>{"date", "(request-target)", "content-length", "content-type",
                                                          "x-content-sha256"}));
  EXPECT_EQ(call.contentType, "application/json");
  EXPECT_EQ(*keyId, "ST$" + call.token);

  // The body: framing-free texts, keys in their documented order.
  EXPECT_TRUE(call.body.starts_with(R"({"certificate":")")) << call.body;
  // Sorted keys would put intermediateCertificates before publicKey, so this order shows that the
  // insertion order survives the dump.
  EXPECT_LT(call.body.find("\"publicKey\""), call.body.find("\"intermediateCertificates\""));
  auto body = nlohmann::json::parse(call.body);
  EXPECT_EQ(body["certificate"], testsupport::DerBase64(pki("leaf.pem")));
  EXPECT_EQ(body["intermediateCertificates"], nlohmann::json::array({testsupport::DerBase64(pki("intermediate.pem"))}));

  // The session key that signs with the token is the one federation saw.
  auto key = p->PrivateRSAKey();
  ASSERT_TRUE(key);
  std::string pub = testsupport::PublicKeyPem(key->get());
  EXPECT_EQ(testsupport::DerBase64(pub), body["publicKey"]);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  // KeyID() and PrivateRSAKey() were both answered from the same renewal: the token is still
  // valid, so the second question adds no federation call.
  EXPECT_EQ(federationCalls().size(), 1u);

  EXPECT_EQ(p->TenancyQRN().value(), kTenancy);
  EXPECT_EQ(p->UserQRN().value(), "");
  EXPECT_EQ(p->KeyFingerprint().value(), "");
  EXPECT_EQ(p->Region().value(), "us-harbor-1");
  auto authType = p->AuthType();
  ASSERT_FALSE(authType);
  EXPECT_EQ(authType.error().message(), "unsupported, keep the interface");
  // Version 2 of the metadata service refuses a request without its bearer header.
  for (const auto& a : cloud_.cloud.Arrivals("/kvx/")) EXPECT_EQ(a.status, 200) << a.path;
}

// The metadata service still reports us-harbor-1 here, so the answer can come only from the region
// argument.
TEST_F(InstancePrincipalTest, RegionOverrideWins) {
  auto p = newInstancePrincipalConfigurationProvider("eu-rhine-1", nullptr, true, cloud_.settings, cloud_.clock,
                                                     cloud_.random);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Region().value(), "eu-rhine-1");
}

// Set-up gets a 404 for the version 2 region, switches the shared URL set to version 1 and repeats
// the region request, then reads leaf and key once. KeyID() forces the renewal, which reads both
// again and fetches the intermediate for the first time, which makes seven requests in all.
TEST_F(InstancePrincipalTest, Version2RegionNotFoundMovesAllFourUrlsToVersion1) {
  setFaults({.metadataV2Missing = true});
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->KeyID()) << "token";
  EXPECT_EQ(
      cloud_.cloud.MetadataPaths(),
      (std::vector<std::string>{
          "/kvx/v2/instance/region", "/kvx/v1/instance/region", "/kvx/v1/identity/cert.pem", "/kvx/v1/identity/key.pem",
          // the renewal refreshes leaf and intermediate
          "/kvx/v1/identity/cert.pem", "/kvx/v1/identity/key.pem", "/kvx/v1/identity/intermediate.pem"}));

  // A later set-up starts from version 2 again.
  setFaults({});
  // Dropping the earlier arrivals makes front() the first request of the new set-up.
  cloud_.cloud.cloud().ClearArrivals();
  ASSERT_TRUE(provider());
  EXPECT_EQ(cloud_.cloud.MetadataPaths().front(), "/kvx/v2/instance/region");
}

// Only a 404 leads to version 1. A refused connection brings no status, so set-up ends on the
// version 2 URL, and the message carries each layer's prefix down to that URL.
TEST_F(InstancePrincipalTest, OtherRegionFailureEndsSetUp) {
  base::Settings noService = cloud_.settings;
  noService.imdsBaseUrl = "http://127.0.0.1:1";
  auto failed = newInstancePrincipalConfigurationProvider("", nullptr, true, noService, cloud_.clock, cloud_.random);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "failed to create a new key provider for instance principal: failed to get the region name from "
      "http://127.0.0.1:1/kvx/v2/instance/region: "))
      << failed.error().message();
}

TEST(InstancePrincipalRenewalTest, TokenIsRenewedWithin300SecondsOfExpiry) {
  testsupport::CloudFixture cloud({.tokenTtlSeconds = 3600});
  struct Case {
    std::chrono::seconds leftAtUse;
    size_t calls;
  } cases[] = {{301s, 1}, {300s, 2}, {299s, 2}};
  // Each case uses a new provider, so its first KeyID() always costs one call. With 300s left the
  // clock moves 3600 - 300 = 3300s and the second KeyID() renews, giving 2 calls; with 301s left
  // it moves 3299s and the token is reused, giving 1. Subtracting before removes the calls of
  // earlier cases.
  for (const auto& c : cases) {
    size_t before = cloud.cloud.Arrivals("/v1/x509").size();
    auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud.settings, cloud.clock, cloud.random);
    ASSERT_TRUE(p);
    auto first = (*p)->KeyID();
    ASSERT_TRUE(first);
    cloud.clock.Advance(3600s - c.leftAtUse);
    auto second = (*p)->KeyID();
    ASSERT_TRUE(second) << second.error().message();
    auto calls = cloud.cloud.Arrivals("/v1/x509");
    EXPECT_EQ(calls.size() - before, c.calls) << c.leftAtUse.count();
    // The two key IDs are equal exactly when no renewal took place, since the ID contains the
    // token text.
    EXPECT_EQ(*first == *second, c.calls == 1);
    if (c.calls == 2) {
      // A renewal also replaces the session key federation knows the token by.
      EXPECT_NE(nlohmann::json::parse(calls[before].body)["publicKey"],
                nlohmann::json::parse(calls[before + 1].body)["publicKey"]);
    }
  }
}

// The answer itself is valid JSON, so the failure comes one step later, when the token string is
// parsed. The client then drops any stored token, which is why the next KeyID() makes a second
// federation call instead of reusing something half read.
TEST_F(InstancePrincipalTest, TokenWhosePayloadIsNotJsonFailsAndLeavesNoToken) {
  setFaults({.federationMalformedToken = true});
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_TRUE(keyId.error().message().starts_with(
      "failed to get security token: failed to renew security token: failed to get security token: failed to parse "
      "the token string: failed to decode the payload json: "))
      << keyId.error().message();
  // The next question renews again and gets a good token.
  setFaults({});
  ASSERT_TRUE(p->KeyID());
  EXPECT_EQ(federationCalls().size(), 2u);
}

TEST_F(InstancePrincipalTest, UndecodableAnswerDoesNotQuoteTheToken) {
  // The stray x after the closing quote breaks the JSON only once the token has been read, which
  // is the point where a parser's error text could repeat it.
  std::string token = devcloud::Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                      devcloud::Base64Url(R"({"exp":4102444800,"jti":"token-1","sub":"instance"})") + ".c2lnbmF0dXJl";
  setFaults({.federationAnswers = {{200, R"({"token":")" + token + R"(" x})"}}});
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_TRUE(keyId.error().message().starts_with(
      "failed to get security token: failed to renew security token: failed to unmarshal the response: "))
      << keyId.error().message();
  EXPECT_EQ(keyId.error().message().find(token), std::string::npos) << keyId.error().message();
}

// The REST layer turns a 401 into an error, and the renewal returns on such an error without
// entering the back-off. One arrival and no recorded sleep show that; the request id is taken from
// the arrival because it is part of the message.
TEST_F(InstancePrincipalTest, RefusedFederationCallFailsAtOnceWithoutSleeping) {
  setFaults({.federationAnswers = {{401, R"({"code":"NotAuthenticated","message":"no"})"}}});
  auto p = provider();
  auto key = p->PrivateRSAKey();
  ASSERT_FALSE(key);
  auto calls = federationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(key.error().message(),
            "failed to get private key: failed to renew security token: failed to setup the auth client: Service "
            "error:NotAuthenticated. no. http status code: 401. Kvx request id: " +
                calls[0].requestId);
  EXPECT_FALSE(calls[0].requestId.empty());
  EXPECT_TRUE(cloud_.clock.Sleeps().empty());
}

TEST_F(InstancePrincipalTest, EightAnswersWithoutTokenSleepSevenTimesAndFail) {
  // A 302 is neither a success nor an error to the REST layer, so it is the kind of answer that
  // the renewal loop tries again.
  setFaults({.federationAnswers = std::vector<devcloud::FederationAnswer>(8, {302, "{}"})});
  logger::Capture log;
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_EQ(keyId.error().message(),
            "failed to get security token: failed to renew security token: no security token after 8 attempts, last "
            "status: 302 Found");
  EXPECT_EQ(federationCalls().size(), 8u);
  auto sleeps = cloud_.clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 7u);
  // The base doubles from 1 to 64 minutes, 127 minutes in total, and jitter adds less than 60s to
  // each. The third sleep, for example, lies in [4min, 5min).
  const int minutes[] = {1, 2, 4, 8, 16, 32, 64};
  for (size_t i = 0; i < sleeps.size(); i++) {
    EXPECT_GE(sleeps[i], std::chrono::minutes(minutes[i]));
    EXPECT_LT(sleeps[i], std::chrono::minutes(minutes[i]) + 60s);
  }
  EXPECT_TRUE(log.Contains("attempt: [1 out of 8] failed to call: <nil>"));
  EXPECT_TRUE(log.Contains("attempt: [7 out of 8] failed to call: <nil>"));
  // The last attempt neither logs nor sleeps, because no further call follows it.
  EXPECT_FALSE(log.Contains("attempt: [8 out of 8]"));
  EXPECT_EQ(log.Count("sleeping for duration before next get token call: "), 7);
}

// The 300ms delay keeps the first renewal open while the other thread arrives. That thread waits
// on the client's mutex, then finds a valid token and returns it, so both see the same key ID
// after one call.
TEST_F(InstancePrincipalTest, TwoTasksWithoutTokenShareOneFederationCall) {
  setFaults({.federationDelay = 300ms});
  auto p = provider();
  std::string a, b;
  std::thread first([&] { a = p->KeyID().value_or("failed"); });
  std::thread second([&] { b = p->KeyID().value_or("failed"); });
  first.join();
  second.join();
  EXPECT_EQ(federationCalls().size(), 1u);
  EXPECT_NE(a, "failed");
  EXPECT_EQ(a, b);
}

// An empty tenancy is accepted: the renewal compares the leaf's tenancy with the one read at
// set-up, and empty equals empty. The signing key ID then simply begins with the slash.
TEST(InstancePrincipalTenancyTest, LeafWithoutTenantAttributeGivesEmptyTenancy) {
  testsupport::LocalCloudOptions options;
  options.samples.identity.tenancy = "";
  testsupport::CloudFixture cloud(options);
  auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud.settings, cloud.clock, cloud.random);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->TenancyQRN().value(), "");
  ASSERT_TRUE((*p)->KeyID());
  auto call = cloud.cloud.Arrivals("/v1/x509").at(0);
  EXPECT_TRUE(call.keyId.starts_with("/fed-x509/")) << call.keyId;
  EXPECT_EQ(call.status, 200);
}

}  // namespace
}  // namespace telvar::auth
