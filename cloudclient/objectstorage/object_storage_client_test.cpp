// The object storage client against the local cloud's metadata, federation
// and object storage services on 127.0.0.1; object storage answers only a
// request signed with the session key federation saw with the token.
#include "cloudclient/objectstorage/object_storage_client.h"

#include <gtest/gtest.h>

#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/home.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/http_time.h"
#include "cloudclient/common/regions.h"
#include "tests/support/fake_configuration_provider.h"
#include "tests/support/local_cloud.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace telvar::objectstorage {
namespace {

using namespace std::chrono_literals;

// Fills just the three mandatory path fields; a test that needs something else changes the
// returned request.
GetObjectRequest request(const std::string& ns, const std::string& bucket, const std::string& name) {
  GetObjectRequest r;
  r.namespaceName = ns;
  r.bucketName = bucket;
  r.objectName = name;
  return r;
}

// Each test gets a fixture, and with it a local cloud, of its own, so stored objects, faults and
// recorded arrivals don't carry over from one test to the next.
class ObjectStorageTest : public ::testing::Test {
 protected:
  // Provider and client share the fixture's clock, so advancing it ages the token and moves the
  // request dates together. A function that returns a value can't use ASSERT, so a failed
  // construction is recorded and gives null.
  std::shared_ptr<ObjectStorageClient> client() {
    auto provider = auth::newInstancePrincipalConfigurationProvider("", nullptr, true, cloud_.settings, cloud_.clock,
                                                                    cloud_.random);
    EXPECT_TRUE(provider) << provider.error().message();
    auto c = NewObjectStorageClientWithConfigurationProvider(*provider, cloud_.settings, cloud_.clock, cloud_.random);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Counts token fetches: a download that adds no arrival here reused the token it had.
  std::vector<devcloud::Arrival> federationCalls() { return cloud_.cloud.Arrivals("/v1/x509"); }
  std::vector<devcloud::Arrival> storageCalls() { return cloud_.cloud.Arrivals("/n/"); }
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(cloud_.cloud.PutObject("ns", "b1", name, content));
  }
  void setFaults(devcloud::Faults faults) { cloud_.cloud.cloud().SetFaults(std::move(faults)); }

  // The lifetime is the 3600 s that the renewal test below reckons from.
  testsupport::CloudFixture cloud_{{.tokenTtlSeconds = 3600}};
};

TEST_F(ObjectStorageTest, GetIsSignedWithTheSessionKeyUnderTheToken) {
  put("pkgs/agent.rpm", "rpm bytes");
  put("my object.rpm", "spaced");
  auto c = client();
  ASSERT_TRUE(c);
  // Construction checked the provider, which fetched the first token.
  EXPECT_EQ(federationCalls().size(), 1u);
  EXPECT_EQ(c->Host(), cloud_.cloud.url());

  // The two names cover path encoding: a slash stays a separator, while a space becomes %20.
  struct Case {
    std::string name, target, content;
  } cases[] = {
      {"pkgs/agent.rpm", "/n/ns/b/b1/o/pkgs/agent.rpm", "rpm bytes"},
      {"my object.rpm", "/n/ns/b/b1/o/my%20object.rpm", "spaced"},
  };
  for (const auto& cs : cases) {
    auto got = c->GetObject(request("ns", "b1", cs.name));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->statusCode, 200);
    ASSERT_TRUE(got->content);
    EXPECT_EQ(base::ReadAll(*got->content).value(), cs.content);
    got->content->Close();
    // Requests are made one at a time, so the last arrival belongs to the download just finished.
    const auto arrival = storageCalls().back();
    EXPECT_EQ(arrival.target, cs.target);
    EXPECT_EQ(arrival.status, 200);  // the signature verified under the token's session key
    // The order counts as well as the names, since the signed string is put together in this
    // order.
    EXPECT_EQ(arrival.signedHeaders, (std::vector<std::string>{"date", "(request-target)", "host"}));
    // Ties the request to the newest token federation issued; the status above shows that the
    // signature fits that token's key.
    EXPECT_EQ(arrival.keyId, "ST$" + federationCalls().back().token);
  }
  // Still one: both downloads used the token fetched during construction.
  EXPECT_EQ(federationCalls().size(), 1u);

  // Past the token's renewal point the next download signs with a new pair.
  cloud_.clock.Advance(3600s - 299s);
  ASSERT_TRUE(c->GetObject(request("ns", "b1", "pkgs/agent.rpm")));
  EXPECT_EQ(federationCalls().size(), 2u);
  EXPECT_EQ(storageCalls().back().status, 200);
  EXPECT_EQ(storageCalls().back().keyId, "ST$" + federationCalls().back().token);
}

// Tokens that live less than the renewal margin: every use renews the
// token, and each renewal brings a new session key. A signature must still
// pair the key with the token issued for it.
TEST(ObjectStorageShortTokenTest, TokenJudgedExpiredOnEveryUseStillSignsWithItsOwnKey) {
  testsupport::CloudFixture cloud({.tokenTtlSeconds = 200});
  ASSERT_TRUE(cloud.cloud.PutObject("ns", "b1", "pkgs/agent.rpm", "rpm bytes"));
  auto provider =
      auth::newInstancePrincipalConfigurationProvider("", nullptr, true, cloud.settings, cloud.clock, cloud.random);
  ASSERT_TRUE(provider) << provider.error().message();
  auto c = NewObjectStorageClientWithConfigurationProvider(*provider, cloud.settings, cloud.clock, cloud.random);
  ASSERT_TRUE(c) << c.error().message();
  // The second round shows that renewal happens on every use, not just on the first one after
  // construction.
  for (int i = 0; i < 2; i++) {
    // Construction has already fetched tokens, so the test compares against a count taken just
    // before the call.
    size_t callsBefore = cloud.cloud.Arrivals("/v1/x509").size();
    auto got = (*c)->GetObject(request("ns", "b1", "pkgs/agent.rpm"));
    ASSERT_TRUE(got) << got.error().message();
    auto calls = cloud.cloud.Arrivals("/v1/x509");
    EXPECT_EQ(calls.size(), callsBefore + 1);  // one renewal per signature
    const auto arrival = cloud.cloud.Arrivals("/n/").back();
    EXPECT_EQ(arrival.status, 200);
    // With a new key for every token, a key paired with an earlier token would fail the status
    // check above, and an earlier token would fail this one.
    EXPECT_EQ(arrival.keyId, "ST$" + calls.back().token);
  }
}

TEST_F(ObjectStorageTest, ResponseHeadersFillTheRecord) {
  put("doc.yml", "stable: 1.0\n");
  // The names come in mixed case on purpose: "ETag" must still be found, and "kvx-meta-Owner" must
  // end up under the key "owner".
  setFaults({.objectHeaders = {{"doc.yml",
                                {{"ETag", "\"abc\""},
                                 {"kvx-meta-Owner", "rollout"},
                                 {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                 {"time-of-archival", "2024-05-01T12:30:45.5Z"},
                                 {"expires", "2030-01-02T03:04:05Z"},
                                 {"version-id", "v7"},
                                 {"kvx-client-request-id", "client-1"}}}}});
  auto c = client();
  auto got = c->GetObject(request("ns", "b1", "doc.yml"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kvxRequestId, storageCalls().back().requestId);
  // Without this check, two empty ids would satisfy the comparison above.
  EXPECT_FALSE(got->kvxRequestId.empty());
  EXPECT_EQ(got->kvxClientRequestId, "client-1");
  EXPECT_EQ(got->etag, "\"abc\"");
  EXPECT_EQ(got->kvxMeta, (std::map<std::string, std::string>{{"owner", "rollout"}}));
  // "stable: 1.0" is 11 characters and the newline makes 12.
  EXPECT_EQ(got->contentLength, 12);
  EXPECT_EQ(got->contentType, "application/octet-stream");
  EXPECT_TRUE(got->lastModified == cloudclient::ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT").value());
  EXPECT_TRUE(got->timeOfArchival == cloudclient::ParseRFC3339("2024-05-01T12:30:45.5Z").value());
  EXPECT_TRUE(got->expires == cloudclient::ParseRFC3339("2030-01-02T03:04:05Z").value());
  EXPECT_EQ(got->versionId, "v7");
  // No such header was sent, so the field must stay unset rather than hold an empty string.
  EXPECT_FALSE(got->archivalState);
  EXPECT_FALSE(got->isNotModified);
  ASSERT_TRUE(got->rawResponse);
  EXPECT_EQ(got->rawResponse->statusCode, 200);
  // Read last, which shows that filling the record left the body untouched for the caller.
  EXPECT_EQ(base::ReadAll(*got->content).value(), "stable: 1.0\n");
}

// Odd header values: a value that cannot be converted fails the call (the
// object is not used), a well-formed one is read whatever it says.
TEST_F(ObjectStorageTest, OddHeaderValues) {
  // The rows also keep the two date rules apart: expires takes RFC 3339 only, so a correct HTTP
  // date fails there, while Last-Modified accepts the same form.
  struct Case {
    std::string header, value;
    std::string field;  // the field whose conversion fails; empty: the object is served
  } cases[] = {
      {"Content-Length", "12x", "ContentLength"},
      {"expires", "Thu, 01 Jan 2026 00:00:00 GMT", "Expires"},
      // Beyond the clock's range, as a server with its clock set wrong may send.
      {"Last-Modified", "Fri, 31 Dec 9999 23:59:59 GMT", ""},
      {"Last-Modified", "Mon, 01 Jan 2300 00:00:00 GMT", ""},
      {"time-of-archival", "1066-10-14T09:00:00Z", ""},
      // Near curl's limit for one header line; date patterns used to recurse per character of it.
      {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 " + std::string(90 * 1024, 'G') + "1", "LastModified"},
      {"Last-Modified", "yesterday", "LastModified"},
  };
  auto c = client();
  put("odd", "twelve bytes");
  for (const auto& cs : cases) {
    // Cut to 40 characters because one of the values is over 90 KiB long.
    SCOPED_TRACE(cs.header + ": " + cs.value.substr(0, 40));
    setFaults({.objectHeaders = {{"odd", {{cs.header, cs.value}}}}});
    auto got = c->GetObject(request("ns", "b1", "odd"));
    if (cs.field.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // A failed read gives an empty string here, so it shows up as a mismatch.
      EXPECT_EQ(base::ReadAll(*got->content).value_or(""), "twelve bytes");
      continue;
    }
    ASSERT_FALSE(got);
    // Only the start is compared, up to the field name; the rest is the reason given by the
    // conversion that failed.
    EXPECT_TRUE(got.error().message().starts_with("unmarshaling response to a header failed for field " + cs.field +
                                                  ", due to "))
        << got.error().message();
    // The service did serve the object, so the error must not look like a refusal with a status
    // code.
    EXPECT_FALSE(got.error().service());
  }
  // The loop's last row is still in force, so this call receives "yesterday" again, now to check
  // the reason inside the message.
  auto lastModified = c->GetObject(request("ns", "b1", "odd"));
  EXPECT_NE(lastModified.error().message().find("Could not parse time: yesterday with formats: "), std::string::npos)
      << lastModified.error().message();
}

TEST_F(ObjectStorageTest, MissingObjectIsAServiceErrorWithStatusAndRequestId) {
  auto c = client();
  // With another object stored in the same bucket, the requested name is the one thing that is
  // absent.
  put("present.rpm", "");
  auto got = c->GetObject(request("ns", "b1", "absent.rpm"));
  ASSERT_FALSE(got);
  // The id is different for each request, so the expected text takes it from the arrival the cloud
  // recorded.
  const std::string requestId = storageCalls().back().requestId;
  EXPECT_EQ(got.error().message(),
            "Service error:ObjectNotFound. The object 'absent.rpm' was not found in the bucket 'b1'. http status code: "
            "404. Kvx request id: " +
                requestId);
  ASSERT_TRUE(got.error().service());
  EXPECT_EQ(got.error().service()->statusCode, 404);
  EXPECT_EQ(got.error().service()->requestId, requestId);
}

TEST_F(ObjectStorageTest, EmptyNameFailsBeforeAnythingIsSent) {
  auto c = client();
  auto got = c->GetObject(request("ns", "b1", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "value cannot be empty for field ObjectName in path");
  GetObjectRequest noBucket = request("ns", "b1", "x");
  // An unset field is a different case from the empty string above; both must stop the call.
  noBucket.bucketName.reset();
  EXPECT_FALSE(c->GetObject(noBucket));
  // Covers both calls, and construction too, which talks to federation but not to object storage.
  EXPECT_TRUE(storageCalls().empty());
}

TEST_F(ObjectStorageTest, TimeLimitCoversReadingTheBody) {
  // A byte every 200 ms: the body keeps coming, for longer than the limit.
  put("slow", std::string(100, 'x'));
  setFaults({.drippingObjects = {"slow"}});
  auto c = client();
  // BaseClient() returns a copy, but the copy points to the same HTTP client, so the timeout set
  // through it also applies to the client under test.
  auto http = std::dynamic_pointer_cast<cloudclient::HTTPClient>(c->BaseClient().httpClient);
  ASSERT_TRUE(http);
  // Pins the real default before the test replaces it.
  EXPECT_EQ(http->Timeout(), 60s);
  http->SetTimeout(1s);  // the same limit, scaled down for the test
  auto got = c->GetObject(request("ns", "b1", "slow"));
  // The headers arrive in time, so the call itself succeeds and the limit strikes only while the
  // body is being read.
  ASSERT_TRUE(got) << got.error().message();
  std::string received;
  base::Result<std::string> all = base::ReadAll(*got->content);
  ASSERT_FALSE(all);
  // It must be recognisable as a timeout, not just as some broken transfer.
  EXPECT_TRUE(all.error().IsTimeout()) << all.error().message();
}

TEST(ObjectStorageRegionTest, HostComesFromTheRegionUnlessTheEndpointIsConfigured) {
  // Region data is state of the whole process and can also come from the home folder and the
  // environment. Resetting it, using an empty home and unsetting the variable keep the machine's
  // own settings out of the result.
  cloudclient::ResetRegionsForTest();
  testsupport::TempDir home;
  cloudclient::SetHomeFolderForTest(home.path());
  testsupport::ScopedEnv noRegionMetadata("QELM_REGION_METADATA", std::nullopt);
  // An empty REST client is enough, because SetRegion only computes and stores the host and
  // nothing is sent.
  ObjectStorageClient c{cloudclient::BaseClient{}, ""};
  // Covers a known id, a short code that resolves to its full id, a region under another domain,
  // and an unknown region, which keeps its id and gets the qelmcloud.com domain.
  struct Case {
    std::string region, host;
  } cases[] = {
      {"us-harbor-1", "https://objectstorage.us-harbor-1.qelmcloud.com"},
      {"HBR", "https://objectstorage.us-harbor-1.qelmcloud.com"},
      {"ap-dedicated-1", "https://objectstorage.ap-dedicated-1.kestacloud.net"},
      {"xx-nowhere-9", "https://objectstorage.xx-nowhere-9.qelmcloud.com"},
  };
  for (const auto& cs : cases) {
    c.SetRegion(cs.region);
    EXPECT_EQ(c.Host(), cs.host);
  }
  ObjectStorageClient configured{cloudclient::BaseClient{}, "https://storage.test.example"};
  configured.SetRegion("us-harbor-1");
  EXPECT_EQ(configured.Host(), "https://storage.test.example");
  // SetHost writes the host directly and so overrides even the configured endpoint, until
  // SetRegion is called again.
  configured.SetHost("https://objectstorage.dev.example");
  EXPECT_EQ(configured.Host(), "https://objectstorage.dev.example");
  // Undone by hand so that later tests don't look for a home in the temporary folder.
  cloudclient::SetHomeFolderForTest(std::nullopt);
}

// A provider that signs with a fixed key and reports where it came from.
std::shared_ptr<testsupport::FakeConfigurationProvider> staticProvider(cloudclient::AuthConfig auth) {
  auto p = std::make_shared<testsupport::FakeConfigurationProvider>();
  p->key = testsupport::SharedRsaKey();
  p->auth = std::move(auth);
  return p;
}

TEST_F(ObjectStorageTest, ConfigurationFileAskingForInstanceCredentialsGetsThem) {
  // In auth, the flag after the type says whether the provider came from a configuration file.
  // Rows two and three differ only in that flag, so it alone decides the swap there.
  struct Case {
    cloudclient::AuthConfig auth;
    bool swapped;
    std::optional<std::string> obo;
  } cases[] = {
      {{"user_principal", true, std::nullopt}, false, std::nullopt},
      {{"instance_principal", false, std::nullopt}, false, std::nullopt},
      {{"instance_principal", true, std::nullopt}, true, std::nullopt},
      {{"instance_principle_delegation_token", true, "obo-token"}, true, "obo-token"},
  };
  for (const auto& cs : cases) {
    auto given = staticProvider(cs.auth);
    auto generic = GetGenericConfigurationProvider(given, cloud_.settings, cloud_.clock, cloud_.random);
    ASSERT_TRUE(generic) << generic.error().message();
    // A kept provider is returned as the very same object, so comparing pointers is enough to tell
    // whether a swap took place.
    EXPECT_EQ(generic->get() != given.get(), cs.swapped) << cs.auth.authType;
    if (cs.swapped) {
      EXPECT_TRUE(dynamic_cast<auth::instancePrincipalConfigurationProvider*>(generic->get()));
      auto authType = (*generic)->AuthType();
      // The delegation token must survive the swap, and a plain instance principal must report
      // none.
      EXPECT_EQ(authType ? authType->oboToken : std::nullopt, cs.obo);
    }
  }
}

TEST_F(ObjectStorageTest, InvalidProviderFailsConstruction) {
  auto noRegion = staticProvider({"user_principal", true, std::nullopt});
  // The provider can still sign and fails only when asked for its region, which is enough to stop
  // construction.
  noRegion->regionError = base::Error("no region");
  auto c = NewObjectStorageClientWithConfigurationProvider(noRegion, cloud_.settings, cloud_.clock, cloud_.random);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "can not create client, bad configuration: no region");

  // Federation refuses with a 401, so this time the failure comes from fetching the token.
  setFaults({.federationAnswers = {{401, R"({"code":"NotAuthenticated","message":"no"})"}}});
  auto provider =
      auth::newInstancePrincipalConfigurationProvider("", nullptr, true, cloud_.settings, cloud_.clock, cloud_.random);
  // Building the provider succeeds all the same; the token is first needed when the client factory
  // checks the provider.
  ASSERT_TRUE(provider);
  // Goes through the outer factory, which passes the error on unchanged, so the message still
  // starts with the client's own prefix followed by each inner cause.
  auto failed = NewObjectGetter(*provider, cloud_.settings, cloud_.clock, cloud_.random);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "can not create client, bad configuration: failed to get security token: failed to renew security token: "))
      << failed.error().message();
}

}  // namespace
}  // namespace telvar::objectstorage
