#include "cloudclient/common/regions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "cloudclient/common/home.h"
#include "cloudclient/common/log.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace telvar::cloudclient {
namespace {

class RegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegionsForTest();
    SetHomeFolderForTest(home_.path());
    unsetenv(kRegionMetadataEnv);
    SetLogLevelForTest(LogLevel::Debug);
    SetLogSinkForTest([this](LogLevel, std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    SetLogLevelForTest(LogLevel::None);
    SetHomeFolderForTest(std::nullopt);
    unsetenv(kRegionMetadataEnv);
    ResetRegionsForTest();
  }
  bool logged(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testsupport::TempDir home_;
  std::vector<std::string> lines_;
};

TEST_F(RegionsTest, TablesAnswerCodesAndIdentifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HBR", "us-harbor-1"},   {"hbr", "us-harbor-1"},         {"US-Harbor-1", "us-harbor-1"},
      {"gve", "us-gov-east-1"}, {"us-harbor-2", "us-harbor-2"}, {"nowhere-9", "nowhere-9"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StringToRegion(text), want) << text;
  EXPECT_TRUE(logged(
      "region named: nowhere-9, is not recognized from hard-coded region list, will check Region metadata info"));
}

TEST_F(RegionsTest, HostNamesComeFromTheRealmDomain) {
  EXPECT_EQ(Endpoint("us-harbor-1", "objectstorage"), "objectstorage.us-harbor-1.qelmcloud.com");
  EXPECT_EQ(Endpoint("us-gov-west-1", "auth"), "auth.us-gov-west-1.qelmgovcloud.com");
  EXPECT_EQ(Endpoint("ap-dedicated-1", "auth"), "auth.ap-dedicated-1.kestacloud.net");
  EXPECT_FALSE(logged("cannot find realm"));
  // Unknown regions get the commercial realm's domain.
  EXPECT_EQ(Endpoint("xx-unknown-7", "objectstorage"), "objectstorage.xx-unknown-7.qelmcloud.com");
  EXPECT_TRUE(logged("cannot find realm for region : xx-unknown-7, return default realm value."));
  EXPECT_EQ(
      EndpointForTemplate("eu-sov-central-1", "objectstorage", "https://objectstorage.{region}.{secondLevelDomain}"),
      "https://objectstorage.eu-sov-central-1.qelm-sovereign.eu");
  EXPECT_EQ(EndpointForTemplate("uk-gov-south-1", "auth", "{serviceEndpointPrefix}.{region}.{region}"),
            "auth.uk-gov-south-1.{region}");
  EXPECT_EQ(EndpointForTemplate("uk-gov-south-1", "auth", ""), "auth.uk-gov-south-1.qelmgovcloud.uk");
}

TEST_F(RegionsTest, RegionsFileTeachesAllThreeTablesOnce) {
  std::string file = home_.Write(".qelm/regions-config.json", R"([
    {"realmKey": "qx1", "realmDomainComponent": "qelmcloud.com", "regionKey": "hbr", "regionIdentifier": "us-harbor-1"},
    {"realmKey": "QX9", "realmDomainComponent": "Qelm9.Example", "regionKey": "ZZZ", "regionIdentifier": "xx-new-1"},
    {"realmKey": "qx9", "realmDomainComponent": "", "regionKey": "yyy", "regionIdentifier": "xx-half-1"}
  ])");
  EXPECT_EQ(StringToRegion("zzz"), "xx-new-1");
  EXPECT_EQ(Endpoint("xx-new-1", "objectstorage"), "objectstorage.xx-new-1.qelm9.example");
  EXPECT_EQ(RealmOf("xx-new-1"), "qx9");
  std::remove(file.c_str());
  lines_.clear();
  EXPECT_EQ(StringToRegion("ZZZ"), "xx-new-1");  // from the table now
  EXPECT_FALSE(logged("is not recognized"));
  // Incomplete objects teach nothing, and the file is not read again.
  EXPECT_EQ(StringToRegion("yyy"), "yyy");
  EXPECT_TRUE(logged("The regions file has been read before"));
}

TEST_F(RegionsTest, EnvironmentVariableIsTheSecondSource) {
  setenv(kRegionMetadataEnv,
         R"({"realmKey":"qx8","realmDomainComponent":"qelm8.example","regionKey":"eee","regionIdentifier":"xx-env-1"})",
         1);
  EXPECT_EQ(StringToRegion("xx-env-1"), "xx-env-1");
  EXPECT_EQ(Endpoint("xx-env-1", "auth"), "auth.xx-env-1.qelm8.example");
  EXPECT_EQ(StringToRegion("eee"), "xx-env-1");
}

TEST_F(RegionsTest, BrokenEnvironmentValueIsLoggedAndPassedOver) {
  setenv(kRegionMetadataEnv, "{not json", 1);
  EXPECT_EQ(StringToRegion("qqq"), "qqq");
  EXPECT_TRUE(logged("Can't unmarshal env var, the error info is"));
}

TEST_F(RegionsTest, MetadataServiceIsAskedOnlyWhenEnabledAndUntilItAnswers) {
  int calls = 0;
  int status = 500;
  testsupport::HttpServer srv;
  srv.server().Get("/kvx/v2/instance/regionInfo", [&](const httplib::Request& req, httplib::Response& res) {
    calls++;
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer Vexlin");
    res.status = status;
    res.set_content(
        R"({"realmKey":"qx7","realmDomainComponent":"qelm7.example","regionKey":"mmm","regionIdentifier":"xx-imds-1"})",
        "application/json");
  });
  srv.Start();

  EXPECT_EQ(StringToRegion("mmm"), "mmm");
  EXPECT_EQ(calls, 0);

  EnableInstanceMetadataServiceLookup(srv.url());
  EXPECT_EQ(StringToRegion("mmm"), "mmm");  // 500: still enabled
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(InstanceMetadataServiceLookupEnabled());
  EXPECT_TRUE(
      logged("HTTP Get failed: URL: " + srv.url() + "/kvx/v2/instance/regionInfo, Status: 500 Internal Server Error"));

  status = 200;
  EXPECT_EQ(StringToRegion("MMM"), "xx-imds-1");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(InstanceMetadataServiceLookupEnabled());
  EXPECT_EQ(Endpoint("xx-imds-1", "auth"), "auth.xx-imds-1.qelm7.example");
  EXPECT_EQ(StringToRegion("other-1"), "other-1");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace telvar::cloudclient
