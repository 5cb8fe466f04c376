#include "agent/qelm/instancemetadata/instance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "agent/qelm/instancemetadata/identity.h"
#include "cloudclient/common/http_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace telvar::instancemetadata {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDocument = R"({
  "availabilityDomain": "Kx:US-HARBOR-AD-1", "faultDomain": "FAULT-DOMAIN-2",
  "compartmentId": "qrn.compartment.qx1..c1", "id": "qrn.instance.qx1.hbr.i1",
  "region": "hbr", "canonicalRegionName": "us-harbor-1", "shape": "VM.Standard3.Flex",
  "state": "Running", "displayName": "web-1", "hostname": "web-1",
  "regionInfo": {"realmKey": "qx1", "realmDomainComponent": "qelmcloud.com", "regionKey": "HBR", "regionIdentifier": "us-harbor-1"},
  "freeformTags": {"team": "core", "telvar-rollout": "canary"},
  "agentConfig": {"monitoringDisabled": false, "managementDisabled": true,
                  "pluginsConfig": [{"name": "Halvard Insight", "desiredState": "ENABLED"}]}
})";

// A metadata service on 127.0.0.1 whose answers each test sets.
class FakeMetadataService {
 public:
  struct Version {
    int status = 200;
    std::string body;
    int requests = 0;
    std::string lastAuthorization;
    bool hang = false;
  };

  FakeMetadataService() {
    for (const char* v : {"v1", "v2"}) {
      for (const char* doc : {"instance", "identity"}) {
        std::string path = fmt::format("/kvx/{}/{}/", v, doc);
        srv_.server().Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
          Version& ver = at(path);
          {
            std::lock_guard l(mu_);
            ver.requests++;
            ver.lastAuthorization = req.get_header_value("Authorization");
          }
          if (ver.hang) {
            std::unique_lock l(mu_);
            cv_.wait_for(l, 5s, [&] { return released_; });
          }
          res.status = ver.status;
          res.set_content(ver.body, "application/json");
        });
      }
    }
    srv_.Start();
  }
  ~FakeMetadataService() {
    {
      std::lock_guard l(mu_);
      released_ = true;
      cv_.notify_all();
    }
    srv_.Stop();
  }

  Version& at(const std::string& path) { return versions_[path]; }
  Version& v2() { return at("/kvx/v2/instance/"); }
  Version& v1() { return at("/kvx/v1/instance/"); }
  std::string url() const { return srv_.url(); }
  // Settings that point the clients here.
  base::Settings settings() const {
    base::Settings s = base::StartupSettings();
    s.imdsBaseUrl = url();
    return s;
  }

 private:
  std::map<std::string, Version> versions_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  testsupport::HttpServer srv_;
};

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configutil::SetFlags({});
    svc_.v2().body = kDocument;
    svc_.v1().body = kDocument;
    paths_.orvikMarker = dir_.File("orvik");
  }
  void TearDown() override { configutil::SetFlags({}); }

  Client client() { return Client(svc_.settings(), clock_, paths_, base::SystemFileSystem()); }

  FakeMetadataService svc_;
  testsupport::FakeClock clock_;
  testsupport::TempDir dir_;
  base::Paths paths_;
};

TEST_F(MetadataTest, DocumentIsCachedForSixtySeconds) {
  logger::Capture log;
  Client c = client();
  auto md = c.Get();
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->compartmentId, "qrn.compartment.qx1..c1");
  EXPECT_EQ(svc_.v2().requests, 1);
  EXPECT_EQ(svc_.v2().lastAuthorization, "Bearer Vexlin");
  EXPECT_TRUE(log.Contains("fetched metadata from " + svc_.url() + "/kvx/v2/instance/ , status 200 OK"));

  clock_.Advance(59s);
  ASSERT_TRUE(c.Get());
  EXPECT_EQ(svc_.v2().requests, 1);
  clock_.Advance(2s);
  ASSERT_TRUE(c.Get());
  EXPECT_EQ(svc_.v2().requests, 2);
  EXPECT_EQ(svc_.v1().requests, 0);
}

TEST_F(MetadataTest, VersionOneIsTriedWhenVersionTwoDoesNotAnswer200) {
  for (int status : {404, 204, 500}) {
    svc_.v2() = {};
    svc_.v2().status = status;
    svc_.v1().requests = 0;
    logger::Capture log;
    Client c = client();
    auto md = c.Get();
    ASSERT_TRUE(md) << status;
    EXPECT_EQ(md->id, "qrn.instance.qx1.hbr.i1");
    EXPECT_EQ(svc_.v1().requests, 1) << status;
    EXPECT_EQ(svc_.v1().lastAuthorization, "") << status;
    EXPECT_TRUE(
        log.Contains(fmt::format("failed to get metadata from {}/kvx/v2/instance/ , status {}", svc_.url(), status)));
    clock_.Advance(30s);
    ASSERT_TRUE(c.Get());
    EXPECT_EQ(svc_.v1().requests, 1) << "cached after the fallback";
  }
}

TEST_F(MetadataTest, VersionTwoTimeOutFallsBack) {
  svc_.v2().hang = true;
  Client c = client();
  // Long enough for the answer of version 1 on a loaded machine under the
  // race detector; the hanging version 2 costs the whole limit.
  c.Base().SetHTTPClient(
      std::make_shared<cloudclient::HTTPClient>(2s, cloudclient::Transport{.proxy = cloudclient::ProxyMode::None}));
  logger::Capture log;
  auto md = c.Get();
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(svc_.v1().requests, 1);
  EXPECT_TRUE(log.Contains("failed to get response from " + svc_.url() + "/kvx/v2/instance/, err: "));
}

TEST_F(MetadataTest, FailedFirstRefreshIsAnErrorAndALaterOneKeepsTheRecord) {
  svc_.v2().status = 500;
  svc_.v1().status = 503;
  Client c = client();
  auto first = c.Get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "failed to get metadata from " + svc_.url() + "/kvx/v1/instance/ , status 503 Service Unavailable");

  svc_.v1().status = 200;
  ASSERT_TRUE(c.Get());
  svc_.v1().status = 503;
  clock_.Advance(61s);
  int before = svc_.v1().requests;
  auto stale = c.Get();
  ASSERT_TRUE(stale) << "the earlier record, without error";
  EXPECT_EQ(stale->shape, "VM.Standard3.Flex");
  ASSERT_TRUE(c.Get());
  EXPECT_EQ(svc_.v1().requests, before + 2) << "each call after expiry tries again";
}

TEST_F(MetadataTest, MetadataFileReplacesTheService) {
  std::string file = dir_.File("metadata.json");
  configutil::CommandLine flags;
  flags.metadataConfig = file;
  configutil::SetFlags(flags);
  Client c = client();
  logger::Capture log;
  auto missing = c.Get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(log.Contains("metadata file doesn't exist, " + file));

  dir_.Write("metadata.json", R"({"shape": "BM.Dense", "cert.pem": "CERT"})");
  EXPECT_EQ(c.GetShape(), "BM.Dense");
  dir_.Write("metadata.json", R"({"shape": "BM.GPU", "cert.pem": "CERT"})");
  EXPECT_EQ(c.GetShape(), "BM.GPU");
  IdentityClient identity(svc_.settings(), clock_, base::SystemFileSystem());
  EXPECT_EQ(identity.Get()->certPem, "CERT");  // the same file
  EXPECT_EQ(svc_.v2().requests + svc_.v1().requests, 0);
}

TEST_F(MetadataTest, LaterDocumentsMergeIntoTheRecord) {
  Client c = client();
  ASSERT_TRUE(c.Get());
  svc_.v2().body = R"({"SHAPE": "VM.Standard4", "freeformTags": {"team": "platform"}, "unknownKey": 5,
                       "agentConfig": {"pluginsConfig": []}})";
  clock_.Advance(61s);
  auto md = c.Get();
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->shape, "VM.Standard4");
  EXPECT_EQ(md->compartmentId, "qrn.compartment.qx1..c1") << "absent keys keep their value";
  EXPECT_EQ(md->freeformTags, (std::map<std::string, std::string>{{"team", "platform"}, {"telvar-rollout", "canary"}}))
      << "a removed tag is still reported";
  ASSERT_TRUE(md->agentConfig);
  EXPECT_TRUE(md->agentConfig->managementDisabled);
  EXPECT_TRUE(md->agentConfig->pluginsConfig.empty());
}

TEST_F(MetadataTest, UndecodableDocumentIsAnError) {
  svc_.v2().body = R"({"shape": 42})";
  Client c = client();
  logger::Capture log;
  auto md = c.Get();
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().message(), "json: cannot unmarshal number into field InstanceMetadata.shape of type string");
  EXPECT_TRUE(log.Contains(md.error().message()));
  svc_.v2().body = "not json";
  clock_.Advance(61s);
  EXPECT_FALSE(c.Get());

  // The decoder's text does not quote the document: the identity document
  // carries the instance's private key.
  svc_.v2().body = R"({"key.pem": "-----BEGIN PRIVATE KEY-----\nMIIEsecret\q"})";
  clock_.Advance(61s);
  auto broken = c.Get();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().find("MIIEsecret"), std::string::npos) << broken.error().message();
  EXPECT_FALSE(log.Contains("MIIEsecret"));
}

TEST_F(MetadataTest, GettersAndStates) {
  Client c = client();
  EXPECT_EQ(c.GetRealmKey(), "qx1");
  EXPECT_EQ(c.GetRegion(), "us-harbor-1");
  EXPECT_EQ(c.GetId(), "qrn.instance.qx1.hbr.i1");
  EXPECT_EQ(c.GetAvailabilityDomain(), "Kx:US-HARBOR-AD-1");
  EXPECT_EQ(c.GetMonitoringState(), DesiredState::Enabled);
  EXPECT_EQ(c.GetManagementState(), DesiredState::Disabled);
  EXPECT_EQ(c.AreAllPluginsDisabled(), DesiredState::Enabled);
  EXPECT_EQ(c.GetPluginState("telvar"), DesiredState::Enabled);

  svc_.v2().body = R"({"shape": "x"})";
  Client bare = client();
  EXPECT_EQ(bare.GetRealmKey(), "");
  EXPECT_EQ(bare.GetRegion(), "");
  EXPECT_EQ(bare.GetMonitoringState(), DesiredState::Unknown);
  EXPECT_EQ(bare.GetManagementState(), DesiredState::Unknown);
  EXPECT_EQ(bare.AreAllPluginsDisabled(), DesiredState::Unknown);
  EXPECT_EQ(bare.GetPluginState("telvar"), DesiredState::Unknown);

  svc_.v2().status = 500;
  svc_.v1().status = 500;
  Client none = client();
  EXPECT_EQ(none.GetShape(), "");
  EXPECT_EQ(none.GetMonitoringState(), DesiredState::Unknown);
}

TEST_F(MetadataTest, PluginStateWalksTheListInOrder) {
  struct Case {
    std::string plugins;
    std::string plugin;
    DesiredState want;
  };
  const std::vector<Case> cases = {
      {R"([{"name": "Halvard Insight", "desiredState": "PAUSED"}, {"name": "Halvard Insight", "desiredState": "DISABLED"}])",
       "telvar", DesiredState::Disabled},
      {R"([{"name": "halvard insight", "desiredState": "ENABLED"}])", "telvar", DesiredState::Unknown},
      {R"([{"name": "Halvard Insight", "desiredState": "enabled"}])", "telvar", DesiredState::Unknown},
      {R"([{"name": "Bastion", "desiredState": "DISABLED"}, {"name": "Halvard Insight", "desiredState": "ENABLED"}])",
       "corvane-bastion", DesiredState::Disabled},
      {R"([{"name": "Halvard Insight", "desiredState": "ENABLED"}, {"name": "", "desiredState": "DISABLED"}])",
       "not-a-plugin", DesiredState::Disabled},
      {R"([{"name": "Orvik Autonomous Edition", "desiredState": "ENABLED"}])", "qelm-orvik", DesiredState::Disabled},
  };
  for (const auto& c : cases) {
    svc_.v2().body = fmt::format(R"({{"agentConfig": {{"pluginsConfig": {}}}}})", c.plugins);
    Client client_ = client();
    EXPECT_EQ(client_.GetPluginState(c.plugin), c.want) << c.plugins << " " << c.plugin;
  }
  // With the edition's marker present the document decides.
  dir_.Write("orvik", "");
  svc_.v2().body =
      R"({"agentConfig": {"pluginsConfig": [{"name": "Orvik Autonomous Edition", "desiredState": "ENABLED"}]}})";
  EXPECT_EQ(client().GetPluginState("qelm-orvik"), DesiredState::Enabled);
}

TEST_F(MetadataTest, OrvikCheckWithoutMarkerSkipsTheDocument) {
  logger::Capture log;
  Client c = client();
  EXPECT_EQ(c.GetPluginState("qelm-orvik"), DesiredState::Disabled);
  EXPECT_EQ(svc_.v2().requests, 0);
  EXPECT_TRUE(log.Contains("publicName Orvik Autonomous Edition for plugin qelm-orvik"));
  EXPECT_TRUE(log.Contains("error at Orvik check: stat " + paths_.orvikMarker + ": no such file or directory"));
  EXPECT_EQ(pluginPublicNames().size(), 15u);
}

TEST_F(MetadataTest, KestaCertificatesNeedAllFourBundles) {
  auto& identity = svc_.at("/kvx/v2/identity/");
  identity.body =
      R"({"cert.pem": "LEAF", "customer-ca-bundle.pem": "  CUSTOMER\n", "identity-ca-bundle.pem": "IDENTITY",
                      "internal-ca-bundle.pem": "INTERNAL", "transitional-ca-bundle.pem": "TRANSITIONAL\n\n"})";
  IdentityClient full(svc_.settings(), clock_, base::SystemFileSystem());
  auto certs = full.GetKestaCertificates();
  ASSERT_TRUE(certs) << certs.error().message();
  EXPECT_EQ(*certs, "CUSTOMER\n\nIDENTITY\nINTERNAL\nTRANSITIONAL");
  EXPECT_EQ(identity.lastAuthorization, "Bearer Vexlin");

  identity.body = R"({"customer-ca-bundle.pem": "C", "identity-ca-bundle.pem": "I", "internal-ca-bundle.pem": "N"})";
  IdentityClient partial(svc_.settings(), clock_, base::SystemFileSystem());
  auto none = partial.GetKestaCertificates();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  identity.status = 500;
  svc_.at("/kvx/v1/identity/").status = 500;
  IdentityClient down(svc_.settings(), clock_, base::SystemFileSystem());
  EXPECT_FALSE(down.GetKestaCertificates());
}

TEST(DesiredStateTest, Texts) {
  EXPECT_EQ(ToString(DesiredState::Enabled), "Enable");
  EXPECT_EQ(ToString(DesiredState::Disabled), "Disable");
  EXPECT_EQ(ToString(DesiredState::Unknown), "Unknown");
  EXPECT_EQ(ToString(static_cast<DesiredState>(7)), "unknown state: 7");
}

}  // namespace
}  // namespace telvar::instancemetadata
