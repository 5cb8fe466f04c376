// The local cloud against the plugin's own cloud layer: the instance metadata
// client reads its documents, the REST client's signer buys a token at the
// federation service with the instance certificate, and downloads an object
// signed with the session key. What passes here is what the plugin's passes
// rely on in the demo.
#include <openssl/pem.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/common/client.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/signer.h"
#include "tests/support/fake_configuration_provider.h"
#include "tests/support/local_cloud.h"

namespace {

using testing::HasSubstr;

// Signs with key under id.
std::shared_ptr<telvar::testsupport::FakeConfigurationProvider> fixedKey(telvar::cloudclient::PrivateKey key,
                                                                         std::string id) {
  auto p = std::make_shared<telvar::testsupport::FakeConfigurationProvider>();
  p->key = std::move(key);
  p->keyId = std::move(id);
  return p;
}

// The memory BIO reads straight from pem's buffer without copying it, so pem has to outlive the
// parse; the BIO is freed before returning. The parsed key does not depend on the BIO, and the
// returned PrivateKey takes it over, with EVP_PKEY_free as its deleter.
telvar::cloudclient::PrivateKey readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return telvar::cloudclient::PrivateKey(k, EVP_PKEY_free);
}

// Drops the BEGIN and END lines and joins the rest, leaving the certificate's base64 DER on a
// single line: the lines "-----BEGIN CERTIFICATE-----", "MIIB", "AQID", "-----END
// CERTIFICATE-----" give "MIIBAQID". The text must hold one certificate, since the bodies of
// several would run together.
std::string pemBody(const std::string& pem) {
  std::string out;
  for (const auto& line : telvar::base::Split(pem, "\n")) {
    if (!line.empty() && !line.starts_with("-----")) out += line;
  }
  return out;
}

class DevCloudInteropTest : public ::testing::Test {
 protected:
  // Each test gets its own cloud. A failed assertion here keeps the test body from running, and
  // base_ is taken only after a successful start.
  void SetUp() override {
    auto started = local_.Start();
    ASSERT_TRUE(started) << started.error().message();
    base_ = local_.url();
  }

  // Every call gets a fresh client aimed at the local cloud. Federation puts its whole path in
  // basePath and leaves the request's path empty; object downloads do the reverse.
  telvar::cloudclient::BaseClient client(std::shared_ptr<telvar::cloudclient::HTTPRequestSigner> signer,
                                         std::string basePath = "") {
    auto c = telvar::cloudclient::newBaseClient(
        std::move(signer), std::make_shared<telvar::cloudclient::HTTPClient>(std::chrono::seconds(60)),
        telvar::base::SystemClock());
    c.host = base_;
    c.basePath = std::move(basePath);
    return c;
  }

  // The federation call as the instance makes it; the token and the session
  // key it is bound to.
  std::pair<std::string, telvar::cloudclient::PrivateKey> federate() {
    auto leafKey = readKey(*telvar::base::ReadFile(local_.dir() + "/pki/leaf.key"));
    auto session = telvar::cloudclient::PrivateKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself and returns its length. The buffer
    // therefore has to be encoded before OPENSSL_free releases it.
    int n = i2d_PUBKEY(session.get(), &der);
    std::string publicKey = telvar::cloudclient::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    // No token exists yet, so this request is signed with the certificate's own key, under an id
    // built from the tenancy and the leaf's fingerprint. The session key is not used for signing
    // here; only its public half travels, in the body.
    auto signer = telvar::cloudclient::RequestSignerWithHeaders(
        fixedKey(leafKey, local_.cloud().Tenancy() + "/fed-x509/" + local_.cloud().LeafFingerprint()),
        telvar::cloudclient::FederationGenericHeaders(), telvar::cloudclient::DefaultBodyHeaders());
    auto request = telvar::cloudclient::MakeDefaultHTTPRequest("POST", "", telvar::base::SystemClock());
    request.SetBody(nlohmann::json{
        {"certificate", pemBody(*telvar::base::ReadFile(local_.dir() + "/pki/leaf.pem"))},
        {"publicKey", publicKey},
        {"intermediateCertificates", {pemBody(*telvar::base::ReadFile(local_.dir() + "/pki/intermediate.pem"))}}}
                        .dump());
    request.header.Set("Content-Type", "application/json");
    auto result = telvar::cloudclient::CallWithDetails(telvar::cloudclient::Context::Background(), request,
                                                       client(signer, "v1/x509"));
    // ASSERT_TRUE cannot be used in a function that returns a value. A failure is recorded here
    // and an empty pair returned, which the caller catches by asserting that the token is not
    // empty.
    EXPECT_TRUE(result.ok()) << (result.err ? result.err->message() : "");
    if (!result.ok()) return {};
    auto body = telvar::cloudclient::ReadBody(*result.response);
    return {nlohmann::json::parse(*body)["token"].get<std::string>(), session};
  }

  // Hands back the result unchecked, so that callers can examine refusals as well as downloads.
  telvar::cloudclient::CallResult getObject(const std::string& object, telvar::cloudclient::PrivateKey key,
                                            const std::string& keyId) {
    auto signer = telvar::cloudclient::DefaultRequestSigner(fixedKey(std::move(key), keyId));
    auto request = telvar::cloudclient::MakeDefaultHTTPRequest("GET", "/n/ns/b/telvar-agent-bucket/o/" + object,
                                                               telvar::base::SystemClock());
    return telvar::cloudclient::CallWithDetails(telvar::cloudclient::Context::Background(), request, client(signer));
  }

  telvar::testsupport::LocalCloud local_;
  std::string base_;
};

TEST_F(DevCloudInteropTest, TheMetadataClientReadsTheInstanceDocument) {
  telvar::base::Env env = telvar::base::SystemEnv();
  // Only the metadata address is redirected; the other settings stay as the system environment
  // gives them.
  env.settings.imdsBaseUrl = base_;
  auto doc = telvar::instancemetadata::NewClient(env)->Get();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->id, "qrn.instance.qx1.lab.aaaaaaaadevcloudinstance");
  EXPECT_EQ(doc->canonicalRegionName, "us-lab-1");
  ASSERT_TRUE(doc->regionInfo.has_value());
  EXPECT_EQ(doc->regionInfo->realmKey, "qx1");
  EXPECT_EQ(doc->freeformTags.at("rollout-ring"), "canary");
}

TEST_F(DevCloudInteropTest, TheRestLayerFederatesAndDownloadsWithTheSessionKey) {
  auto [token, session] = federate();
  ASSERT_FALSE(token.empty());

  // The key id is the token itself behind "ST$", and the signature must come from the session key
  // whose public half was sent to obtain that token.
  auto ok = getObject("telvar-agent-8-1.0.0.rpm", session, "ST$" + token);
  ASSERT_TRUE(ok.ok()) << (ok.err ? ok.err->message() : "");
  auto body = telvar::cloudclient::ReadBody(*ok.response);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            *telvar::base::ReadFile(local_.dir() + "/objectstorage/ns/telvar-agent-bucket/telvar-agent-8-1.0.0.rpm"));

  // Key and token are the ones that just worked, so the 404 concerns the object's name and not the
  // authentication.
  auto missing = getObject("telvar-agent-8-9.9.9.rpm", session, "ST$" + token);
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.err->service().has_value());
  EXPECT_EQ(missing.err->service()->statusCode, 404);
  EXPECT_EQ(missing.err->service()->code, "ObjectNotFound");
  EXPECT_FALSE(missing.err->service()->requestId.empty());
  EXPECT_THAT(missing.err->message(), HasSubstr("Service error:ObjectNotFound. The object 'telvar-agent-8-9.9.9.rpm'"));

  // The same request signed with another key is refused.
  auto other = telvar::cloudclient::PrivateKey(EVP_RSA_gen(2048), EVP_PKEY_free);
  // Object and token are unchanged from the successful download, which leaves the signature as the
  // only cause of the 401.
  auto refused = getObject("telvar-agent-8-1.0.0.rpm", other, "ST$" + token);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.err->service().has_value());
  EXPECT_EQ(refused.err->service()->statusCode, 401);
  EXPECT_EQ(refused.err->service()->code, "NotAuthenticated");
}

}  // namespace
