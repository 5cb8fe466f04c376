// Metadata-supplied trust anchors, against the local cloud's metadata service
// and its federation service over HTTPS with a certificate that only the
// identity bundle vouches for.
#include "agent/common/clients/imds_certs.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <set>

#include "agent/common/logger/logger.h"
#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/http_client.h"
#include "tests/support/local_cloud.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace telvar::clients {
namespace {

using namespace std::chrono_literals;

// The DER of every certificate in a PEM text.
std::multiset<std::string> certificatesIn(const std::string& pem) {
  // A multiset makes comparisons ignore the order of the certificates but still notice one that is
  // missing, extra or present twice.
  std::multiset<std::string> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free after the copy.
    int n = i2d_X509(x, &der);
    out.insert(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    X509_free(x);
  }
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue. It is cleared here
  // so that later OpenSSL calls do not appear to have failed.
  ERR_clear_error();
  BIO_free(b);
  return out;
}

std::string caPem(const std::string& name) {
  // One key, generated on the first call, serves every CA made here. The certificates differ by
  // their CN, which is enough for comparing pools.
  static auto key = testsupport::GenerateRsaKey();
  return testsupport::IssueCertPem(key.get(), {{"CN", name}}, nullptr, nullptr, true);
}

// A CA that signs the federation server's certificate for 127.0.0.1, and
// four bundles of which the identity bundle holds that CA.
struct Pki {
  // The order of the steps matters: the CA must exist and be parsed back before it can act as
  // issuer of the server certificate, and the files must be written before their paths are handed
  // to the TLS server.
  Pki() {
    caKey = testsupport::GenerateRsaKey();
    ca = testsupport::IssueCertPem(caKey.get(), {{"CN", "Realm Root CA"}}, nullptr, nullptr, true);
    auto caCert = testsupport::ParseCertPem(ca);
    // Signed with caKey under caCert, so a client accepts it only if its pool holds this CA. The
    // IP entry matches the address that clients connect to.
    std::string serverCert = testsupport::IssueCertPem(testsupport::SharedRsaKey().get(), {{"CN", "127.0.0.1"}},
                                                       caCert.get(), caKey.get(), false, "IP:127.0.0.1", 7);
    certFile = dir.Write("server.pem", serverCert);
    keyFile = dir.Write("server.key", testsupport::Pkcs8Pem(testsupport::SharedRsaKey().get()));
    // The CA that matters sits at index 1. The other three only prove that every bundle reaches
    // the pool, since no server here uses them.
    bundles = {caPem("Customer CA"), ca, caPem("Internal CA"), caPem("Transitional CA")};
  }
  testsupport::TempDir dir;
  testsupport::PKey caKey;
  std::string ca, certFile, keyFile;
  std::vector<std::string> bundles;
};

// Starts each test with an empty certificate cache, a local cloud serving the four bundles, and
// the federation URL pointing at the TLS server.
class TrustAnchorTest : public ::testing::Test {
 protected:
  TrustAnchorTest()
      : federationEnv_("QELM_SDK_AUTH_CLIENT_REGION_URL", cloud_.cloud.ServeTls(pki_.certFile, pki_.keyFile)) {
    // The cache belongs to the process, not to the fixture. Bytes left by an earlier test would
    // suppress the fetches that these tests count.
    resetIMDSCertCacheForTest();
    cloud_.cloud.cloud().SetIdentityBundles(pki_.bundles);
  }
  ~TrustAnchorTest() override { resetIMDSCertCacheForTest(); }

  // The returned function captures this and reads the cloud's environment at each call, so it must
  // not be called after the fixture is gone.
  auth::DispatcherModifierFn modifier() {
    return [this](auth::Dispatcher d) { return AppendIMDSCerts(std::move(d), cloud_.env()); };
  }

  // A failed ASSERT inside a helper returns from the helper only. The test is marked as failed but
  // carries on.
  void setRealmKey(const std::string& realm) { ASSERT_TRUE(cloud_.cloud.SetRealmKey(realm)); }
  int count(const std::string& path) { return cloud_.cloud.Count(path); }

  std::shared_ptr<cloudclient::HTTPClient> federationDispatcher(cloudclient::ConfigurationProvider& p) {
    // The reference cast throws on a provider of another type, while the pointer cast below gives
    // null for another dispatcher. That is why callers check the result first.
    auto& ip = dynamic_cast<auth::instancePrincipalConfigurationProvider&>(p);
    return std::dynamic_pointer_cast<cloudclient::HTTPClient>(
        ip.keyProvider()->federationClient->authClient().httpClient);
  }

  // Declaration order is construction order: federationEnv_ is initialised from cloud_ and pki_,
  // and clock_ and settings_ refer into cloud_, so these members cannot be reordered freely.
  Pki pki_;
  testsupport::CloudFixture cloud_;
  testsupport::FakeClock& clock_ = cloud_.clock;
  base::Settings& settings_ = cloud_.settings;
  testsupport::ScopedEnv federationEnv_;
};

TEST_F(TrustAnchorTest, BundleRealmTrustsExactlyTheMetadataBundles) {
  setRealmKey("qx5");
  // Capturing starts before set-up because the modifier runs during it.
  logger::Capture log;
  auto p = auth::newInstancePrincipalConfigurationProvider("", modifier(), true, settings_, clock_, cloud_.random);
  ASSERT_TRUE(p) << p.error().message();

  auto http = federationDispatcher(**p);
  ASSERT_TRUE(http);
  ASSERT_TRUE(http->Transport().caPool);
  // The expected pool is the four bundles joined, compared as certificates so that the PEM layout
  // does not matter.
  std::string all;
  for (const auto& b : pki_.bundles) all += b;
  EXPECT_EQ(certificatesIn(*http->Transport().caPool), certificatesIn(all));
  EXPECT_EQ(http->Transport().proxy, cloudclient::ProxyMode::None);
  EXPECT_EQ(http->Timeout(), cloudclient::kDefaultClientTimeout);

  // The TLS federation call succeeds only because of the bundle.
  auto keyId = (*p)->KeyID();
  ASSERT_TRUE(keyId) << keyId.error().message();
  EXPECT_TRUE(log.Contains("Using Root CA via IMDS in supported realm 'qx5'"));
  // Two uses of the modifier during set-up, one bundle fetch.
  EXPECT_EQ(count("/kvx/v2/identity/"), 1);
}

TEST_F(TrustAnchorTest, OtherRealmsKeepTheSystemStore) {
  // identityReads is the number of identity requests expected for one row. The 2 for qx12 matches
  // the two modifier uses during set-up, where a complete set of bundles needs a single fetch.
  struct Case {
    std::string realm;
    std::vector<std::string> bundles;
    int identityReads;
  } cases[] = {
      {"qx1", pki_.bundles, 0},
      {"", pki_.bundles, 0},                                                 // no regionInfo at all
      {"QX5", pki_.bundles, 0},                                              // letter case matters
      {"qx12", {pki_.bundles[0], pki_.bundles[1], "", pki_.bundles[3]}, 2},  // a bundle missing: nothing installed
  };
  for (const auto& c : cases) {
    // Each row needs an empty cache and a fresh request log, otherwise its count would depend on
    // the rows before it.
    resetIMDSCertCacheForTest();
    cloud_.cloud.cloud().ClearArrivals();
    setRealmKey(c.realm);
    cloud_.cloud.cloud().SetIdentityBundles(c.bundles);
    auto p = auth::newInstancePrincipalConfigurationProvider("", modifier(), true, settings_, clock_, cloud_.random);
    ASSERT_TRUE(p) << c.realm << ": " << p.error().message();
    auto http = federationDispatcher(**p);
    ASSERT_TRUE(http);
    EXPECT_FALSE(http->Transport().caPool) << c.realm;
    EXPECT_EQ(http->Transport().proxy, cloudclient::ProxyMode::Environment) << c.realm;
    EXPECT_EQ(count("/kvx/v2/identity/"), c.identityReads) << c.realm;
    // The system store does not know the federation server's CA.
    auto keyId = (*p)->KeyID();
    // Set-up itself succeeded above. The missing trust shows only when KeyID makes the first call
    // to the federation service.
    ASSERT_FALSE(keyId) << c.realm;
    EXPECT_NE(keyId.error().message().find("failed to setup the auth client: "), std::string::npos)
        << keyId.error().message();
  }
}

TEST_F(TrustAnchorTest, BundleIsReusedFor60MinutesThenFetchedAgain) {
  setRealmKey("qx5");
  // Each use starts from a new client without a pool, so a pool found afterwards must come from
  // the cache or a fresh fetch. The lambda returns nothing because ASSERT macros need a void
  // function.
  auto use = [this] {
    auto d = AppendIMDSCerts(std::make_shared<cloudclient::HTTPClient>(5s), cloud_.env());
    ASSERT_TRUE(d) << d.error().message();
    auto http = std::dynamic_pointer_cast<cloudclient::HTTPClient>(*d);
    ASSERT_TRUE(http && http->Transport().caPool);
  };
  use();
  EXPECT_EQ(count("/kvx/v2/identity/"), 1);
  clock_.Advance(59min);
  use();
  EXPECT_EQ(count("/kvx/v2/identity/"), 1);
  // The instance document is not read again either while the cache is fresh.
  EXPECT_EQ(count("/kvx/v2/instance/"), 1);
  // 59 + 2 = 61 minutes since the update, just past the limit of 60, so the next use fetches
  // again.
  clock_.Advance(2min);
  use();
  EXPECT_EQ(count("/kvx/v2/identity/"), 2);
}

TEST_F(TrustAnchorTest, UnreadableIdentityDocumentFailsSetUpAndIsFetchedAgainNextTime) {
  setRealmKey("qx6");
  cloud_.cloud.cloud().SetFaults({.identityDocumentBroken = true});
  auto p = auth::newInstancePrincipalConfigurationProvider("", modifier(), true, settings_, clock_, cloud_.random);
  // A broken document fails the whole set-up, unlike the missing bundle of realm qx12, which
  // merely leaves the client unchanged.
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with(
      "failed to create a new key provider for instance principal: failed to modify client: "))
      << p.error().message();
  EXPECT_TRUE(imdsCertCacheEmpty());

  cloud_.cloud.cloud().SetFaults({});
  // The failed set-up has already made requests, so the count is compared with this value and not
  // with a fixed number.
  int before = count("/kvx/v2/identity/");
  auto d = AppendIMDSCerts(std::make_shared<cloudclient::HTTPClient>(5s), cloud_.env());
  ASSERT_TRUE(d) << d.error().message();
  // The clock has not moved: the empty cache alone causes this fetch.
  EXPECT_EQ(count("/kvx/v2/identity/"), before + 1);
  EXPECT_FALSE(imdsCertCacheEmpty());
}

TEST(AppendPemCertsToCAPoolTest, PoolHoldsExactlyTheCertificatesOfTheText) {
  std::string a = caPem("A"), b = caPem("B");
  // Plain words before the first block and a private key between the two certificates must both be
  // skipped without ending the search early.
  std::string text = "leading words\n" + a + testsupport::Pkcs8Pem(testsupport::SharedRsaKey().get()) + b;
  auto original = std::make_shared<cloudclient::HTTPClient>(42s);
  auto d = AppendPemCertsToCAPool(original, text);
  ASSERT_TRUE(d) << d.error().message();
  auto http = std::dynamic_pointer_cast<cloudclient::HTTPClient>(*d);
  ASSERT_TRUE(http && http->Transport().caPool);
  EXPECT_EQ(certificatesIn(*http->Transport().caPool), certificatesIn(a + b));
  EXPECT_EQ(http->Timeout(), 42s);
  EXPECT_FALSE(original->Transport().caPool);  // the caller's client is not changed behind its back
}

TEST(AppendPemCertsToCAPoolTest, TextWithoutCertificatesFails) {
  auto original = std::make_shared<cloudclient::HTTPClient>(5s);
  // Three ways to hold no certificate: no text, text that is not PEM, and valid PEM of another
  // kind.
  for (std::string text :
       {std::string(), std::string("no pem here"), testsupport::Pkcs8Pem(testsupport::SharedRsaKey().get())}) {
    auto d = AppendPemCertsToCAPool(original, text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "failed to append ca-certs to cert pool");
  }
}

TEST(AppendPemCertsToCAPoolTest, OtherDispatchersAreLeftAlone) {
  // A dispatcher that is not an HTTPClient. Its Do is there only to satisfy the interface.
  struct Other : cloudclient::HTTPRequestDispatcher {
    base::Result<std::shared_ptr<cloudclient::HTTPResponse>> Do(const cloudclient::HTTPRequest&) override {
      return base::Fail("unused");
    }
  };
  auto other = std::make_shared<Other>();
  auto d = AppendPemCertsToCAPool(other, caPem("A"));
  ASSERT_TRUE(d);
  // Comparing addresses shows that the same object comes back, not a copy or a wrapper.
  EXPECT_EQ(d->get(), other.get());
}

}  // namespace
}  // namespace telvar::clients
