// Instance-principal credentials against fake metadata and federation
// services on 127.0.0.1, which check every signature with OpenSSL.
#include "agent/qelm/auth/configuration.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/common/logger/logger.h"
#include "tests/support/fake_cloud.h"

namespace telvar::auth {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFederationServer;

class InstancePrincipalTest : public ::testing::Test {
 protected:
  std::shared_ptr<cloudclient::ConfigurationProvider> provider() {
    auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud_.settings, cloud_.clock);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }

  std::string tokenOf(const std::string& keyId) { return keyId.substr(3); }

  testsupport::FakeCloud cloud_;
};

TEST_F(InstancePrincipalTest, FederationRequestIsSignedWithTheLeafKeyUnderTheFedX509KeyId) {
  auto p = provider();
  ASSERT_TRUE(p);
  EXPECT_EQ(cloud_.federation.CallCount(), 0);  // no token before the first question

  auto keyId = p->KeyID();
  ASSERT_TRUE(keyId) << keyId.error().message();
  auto calls = cloud_.federation.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_TRUE(call.signature.valid);
  EXPECT_EQ(call.signature.keyId, "qrn.tenancy.qx1..aaaatenant/fed-x509/" + testsupport::Sha1Fingerprint(cloud_.metadata.identity().leafPem));
  EXPECT_EQ(call.signature.signedNames, "date (request-target) content-length content-type x-content-sha256");
  EXPECT_TRUE(call.digestMatches);
  EXPECT_EQ(call.contentType, "application/json");
  EXPECT_EQ(*keyId, "ST$" + call.token);

  // The body: framing-free texts, keys in their documented order.
  const auto& id = cloud_.metadata.identity();
  EXPECT_TRUE(call.rawBody.starts_with(R"({"certificate":")")) << call.rawBody;
  EXPECT_LT(call.rawBody.find("\"publicKey\""), call.rawBody.find("\"intermediateCertificates\""));
  EXPECT_EQ(call.body["certificate"], testsupport::DerBase64(id.leafPem));
  EXPECT_EQ(call.body["intermediateCertificates"], nlohmann::json::array({testsupport::DerBase64(id.intermediatePem)}));

  // The session key that signs with the token is the one federation saw.
  auto key = p->PrivateRSAKey();
  ASSERT_TRUE(key);
  std::string pub = testsupport::PublicKeyPem(key->get());
  EXPECT_EQ(testsupport::DerBase64(pub), call.body["publicKey"]);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  EXPECT_EQ(cloud_.federation.CallCount(), 1);

  EXPECT_EQ(p->TenancyQRN().value(), "qrn.tenancy.qx1..aaaatenant");
  EXPECT_EQ(p->UserQRN().value(), "");
  EXPECT_EQ(p->KeyFingerprint().value(), "");
  EXPECT_EQ(p->Region().value(), "us-harbor-1");
  auto authType = p->AuthType();
  ASSERT_FALSE(authType);
  EXPECT_EQ(authType.error().message(), "unsupported, keep the interface");
  EXPECT_EQ(cloud_.metadata.BadBearerCount(), 0);
}

TEST_F(InstancePrincipalTest, RegionOverrideWins) {
  auto p = newInstancePrincipalConfigurationProvider("eu-rhine-1", nullptr, true, cloud_.settings, cloud_.clock);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Region().value(), "eu-rhine-1");
}

TEST_F(InstancePrincipalTest, Version2RegionNotFoundMovesAllFourUrlsToVersion1) {
  cloud_.metadata.SetV2Enabled(false);
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->KeyID()) << "token";
  EXPECT_EQ(cloud_.metadata.Requests(),
            (std::vector<std::string>{"/kvx/v2/instance/region", "/kvx/v1/instance/region", "/kvx/v1/identity/cert.pem",
                                      "/kvx/v1/identity/key.pem",
                                      // the renewal refreshes leaf and intermediate
                                      "/kvx/v1/identity/cert.pem", "/kvx/v1/identity/key.pem",
                                      "/kvx/v1/identity/intermediate.pem"}));

  // A later set-up starts from version 2 again.
  cloud_.metadata.SetV2Enabled(true);
  cloud_.metadata.ClearRequests();
  ASSERT_TRUE(provider());
  EXPECT_EQ(cloud_.metadata.Requests().front(), "/kvx/v2/instance/region");
}

TEST_F(InstancePrincipalTest, OtherRegionFailureEndsSetUp) {
  base::Settings noService = cloud_.settings;
  noService.imdsBaseUrl = "http://127.0.0.1:1";
  auto failed = newInstancePrincipalConfigurationProvider("", nullptr, true, noService, cloud_.clock);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "failed to create a new key provider for instance principal: failed to get the region name from "
      "http://127.0.0.1:1/kvx/v2/instance/region: "))
      << failed.error().message();
}

TEST_F(InstancePrincipalTest, TokenIsRenewedWithin300SecondsOfExpiry) {
  struct Case {
    std::chrono::seconds leftAtUse;
    int calls;
  } cases[] = {{301s, 1}, {300s, 2}, {299s, 2}};
  for (const auto& c : cases) {
    testsupport::FakeCloud cloud;
    cloud.federation.SetTokenLifetime(3600s);
    auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud.settings, cloud.clock);
    ASSERT_TRUE(p);
    auto first = (*p)->KeyID();
    ASSERT_TRUE(first);
    cloud.clock.Advance(3600s - c.leftAtUse);
    auto second = (*p)->KeyID();
    ASSERT_TRUE(second);
    EXPECT_EQ(cloud.federation.CallCount(), c.calls) << c.leftAtUse.count();
    EXPECT_EQ(*first == *second, c.calls == 1);
    if (c.calls == 2) {
      // A renewal also replaces the session key federation knows the token by.
      auto calls = cloud.federation.Calls();
      EXPECT_NE(calls[0].body["publicKey"], calls[1].body["publicKey"]);
    }
  }
}

TEST_F(InstancePrincipalTest, TokenWhosePayloadIsNotJsonFailsAndLeavesNoToken) {
  std::string bad = testsupport::Base64Url(R"({"alg":"RS256"})") + "." + testsupport::Base64Url("{not json") + ".c2ln";
  cloud_.federation.Script({{200, nlohmann::json{{"token", bad}}.dump()}});
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_TRUE(keyId.error().message().starts_with(
      "failed to get security token: failed to renew security token: failed to get security token: failed to parse "
      "the token string: failed to decode the payload json: "))
      << keyId.error().message();
  // The next question renews again and gets a good token.
  ASSERT_TRUE(p->KeyID());
  EXPECT_EQ(cloud_.federation.CallCount(), 2);
}

TEST_F(InstancePrincipalTest, UndecodableAnswerDoesNotQuoteTheToken) {
  std::string token = FakeFederationServer::MakeToken(4102444800, 1);
  cloud_.federation.Script({{200, R"({"token":")" + token + R"(" x})"}});
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_TRUE(keyId.error().message().starts_with(
      "failed to get security token: failed to renew security token: failed to unmarshal the response: "))
      << keyId.error().message();
  EXPECT_EQ(keyId.error().message().find(token), std::string::npos) << keyId.error().message();
}

TEST_F(InstancePrincipalTest, RefusedFederationCallFailsAtOnceWithoutSleeping) {
  cloud_.federation.Script({{401, R"({"code":"NotAuthenticated","message":"no"})"}});
  auto p = provider();
  auto key = p->PrivateRSAKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to get private key: failed to renew security token: failed to setup the auth client: Service "
            "error:NotAuthenticated. no. http status code: 401. Kvx request id: fed-rid-1");
  EXPECT_TRUE(cloud_.clock.Sleeps().empty());
  EXPECT_EQ(cloud_.federation.CallCount(), 1);
}

TEST_F(InstancePrincipalTest, EightAnswersWithoutTokenSleepSevenTimesAndFail) {
  std::vector<FakeFederationServer::Answer> answers(8, {302, "{}"});
  cloud_.federation.Script(answers);
  logger::Capture log;
  auto p = provider();
  auto keyId = p->KeyID();
  ASSERT_FALSE(keyId);
  EXPECT_EQ(keyId.error().message(),
            "failed to get security token: failed to renew security token: no security token after 8 attempts, last "
            "status: 302 Found");
  EXPECT_EQ(cloud_.federation.CallCount(), 8);
  auto sleeps = cloud_.clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 7u);
  const int minutes[] = {1, 2, 4, 8, 16, 32, 64};
  for (size_t i = 0; i < sleeps.size(); i++) {
    EXPECT_GE(sleeps[i], std::chrono::minutes(minutes[i]));
    EXPECT_LT(sleeps[i], std::chrono::minutes(minutes[i]) + 60s);
  }
  EXPECT_TRUE(log.Contains("attempt: [1 out of 8] failed to call: <nil>"));
  EXPECT_TRUE(log.Contains("attempt: [7 out of 8] failed to call: <nil>"));
  EXPECT_FALSE(log.Contains("attempt: [8 out of 8]"));
  EXPECT_EQ(log.Count("sleeping for duration before next get token call: "), 7);
}

TEST_F(InstancePrincipalTest, TwoTasksWithoutTokenShareOneFederationCall) {
  cloud_.federation.SetDelay(300ms);
  auto p = provider();
  std::string a, b;
  std::thread first([&] { a = p->KeyID().value_or("failed"); });
  std::thread second([&] { b = p->KeyID().value_or("failed"); });
  first.join();
  second.join();
  EXPECT_EQ(cloud_.federation.CallCount(), 1);
  EXPECT_NE(a, "failed");
  EXPECT_EQ(a, b);
}

TEST(InstancePrincipalTenancyTest, LeafWithoutTenantAttributeGivesEmptyTenancy) {
  testsupport::FakeCloud cloud("");
  auto p = newInstancePrincipalConfigurationProvider("", nullptr, true, cloud.settings, cloud.clock);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->TenancyQRN().value(), "");
  ASSERT_TRUE((*p)->KeyID());
  auto call = cloud.federation.Calls().at(0);
  EXPECT_TRUE(call.signature.keyId.starts_with("/fed-x509/")) << call.signature.keyId;
  EXPECT_TRUE(call.signature.valid);
}

}  // namespace
}  // namespace telvar::auth
