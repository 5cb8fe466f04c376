/*
 * Checks which provider type each flag combination yields and how a failed instance set-up is
 * reported. The provider is recognised by dynamic_cast, and the metadata requests received by the
 * local cloud fixture confirm the choice.
 */
#include "agent/common/clients/configuration_provider.h"

#include <gtest/gtest.h>

#include "agent/common/clients/imds_certs.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/providers.h"
#include "tests/support/local_cloud.h"

namespace telvar::clients {
namespace {

class ConfigurationProviderChoiceTest : public ::testing::Test {
 protected:
  ~ConfigurationProviderChoiceTest() override {
    // Flags and the certificate cache are process-wide, so they are put back for the next test.
    configutil::SetFlags({});
    resetIMDSCertCacheForTest();
  }
  testsupport::CloudFixture cloud_;
};

TEST_F(ConfigurationProviderChoiceTest, FlagsPickTheSource) {
  enum Kind { Chain, File, Instance };
  struct Case {
    bool dev;
    std::string qelmConfig;
    Kind kind;
  } cases[] = {
      {true, "", Chain},
      {true, "/etc/qelm/config", File},
      {false, "/etc/qelm/config", File},
      {false, "", Instance},
  };
  for (const auto& c : cases) {
    configutil::CommandLine flags;
    flags.dev = c.dev;
    flags.qelmConfig = c.qelmConfig;
    configutil::SetFlags(flags);
    // Forgets earlier requests, so the check at the end of the loop sees only this case's.
    cloud_.cloud.cloud().ClearArrivals();

    auto p = GetConfigurationProvider(cloud_.env());
    ASSERT_TRUE(p) << p.error().message();
    // If both casts give null, the provider is neither of these types, which is what the Chain
    // case expects.
    auto* file = dynamic_cast<cloudclient::FileConfigurationProvider*>(p->get());
    auto* instance = dynamic_cast<auth::instancePrincipalConfigurationProvider*>(p->get());
    EXPECT_EQ(file != nullptr, c.kind == File) << c.dev << " " << c.qelmConfig;
    EXPECT_EQ(instance != nullptr, c.kind == Instance) << c.dev << " " << c.qelmConfig;
    if (file) {
      EXPECT_EQ(file->configPath, c.qelmConfig);
      EXPECT_EQ(file->profile, "DEFAULT");
    }
    // Only instance credentials go to the metadata service.
    EXPECT_EQ(cloud_.cloud.MetadataPaths().empty(), c.kind != Instance);
  }
}

TEST_F(ConfigurationProviderChoiceTest, InstanceSetUpFailureIsLoggedAlone) {
  configutil::SetFlags({});
  base::Env noService = cloud_.env();
  // A loopback port where no service is expected, so the set-up fails without leaving the machine.
  noService.settings.imdsBaseUrl = "http://127.0.0.1:1";
  logger::Capture log;
  auto p = GetConfigurationProvider(noService);
  ASSERT_FALSE(p);
  auto messages = log.Messages();
  // Compares whole messages, so the error must have been logged with nothing added around it.
  EXPECT_NE(std::find(messages.begin(), messages.end(), p.error().message()), messages.end());
}

}  // namespace
}  // namespace telvar::clients
