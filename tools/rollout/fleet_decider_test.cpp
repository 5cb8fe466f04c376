#include "tools/rollout/fleet_decider.h"

#include <sstream>

#include <gtest/gtest.h>

#include "agent/common/configutil/configutil.h"
#include "plugins/telvar/version_info_yaml.h"
#include "tests/support/temp_dir.h"
#include "tools/rollout/fleet_generator.h"
#include "tools/rollout/inventory.h"
#include "tools/rollout/platform.h"

namespace telvar::rollout {
namespace {

// The index must give what the plugin's decision over the whole list gives,
// for every instance. Small pools make identifiers and tags collide between
// entries, so first-match order is what decides most instances.
TEST(FleetDecider, AgreesWithTheWholeListDecisionForEveryInstance) {
  FleetShape shape{.instances = 3000, .entries = 300, .tenancies = 40, .compartments = 60, .tagValues = 6, .seed = 7};
  testsupport::TempDir dir;
  std::ostringstream doc, fleet;
  writeDocument(doc, shape, 0);
  writeInventory(fleet, shape);
  auto root = configutil::ParseFirstDocument(doc.str());
  ASSERT_TRUE(root) << root.error().message();
  VersionInfoV2 info;
  configutil::Decoder decoder;
  decodeYaml(decoder, *root, info);
  ASSERT_TRUE(decoder.Finish());
  // An OS the document does not define takes the error path.
  auto inventory = readInventory(dir.Write(
      "fleet.jsonl", fleet.str() +
                         R"({"instance":"i","compartment":"c","tenancy":"t","os":"Debian GNU/Linux","osVersion":"12"})"
                         "\n"));
  ASSERT_TRUE(inventory) << inventory.error().message();

  FleetDecider decider(info);
  PlatformCache platforms;
  size_t byEntry = 0;
  for (const auto& inst : inventory->instances) {
    const auto& platform = platforms.get(inst.os, inst.osVersion);
    ASSERT_TRUE(platform) << platform.error().message();
    auto want = decideTarget(info, *platform, inst.who);
    auto got = decider.decide(*platform, inst.who);
    ASSERT_EQ(got.has_value(), want.has_value()) << inst.who.instance;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    SCOPED_TRACE(inst.who.instance);
    EXPECT_EQ(got->entryIndex, want->entryIndex);
    EXPECT_EQ(got->rolloutKey, want->rolloutKey);
    EXPECT_EQ(got->version, want->version);
    EXPECT_EQ(got->bucket, want->bucket);
    EXPECT_EQ(got->packageName, want->packageName);
    EXPECT_EQ(got->fallbackPackageName, want->fallbackPackageName);
    if (want->entryIndex) byEntry++;
  }
  // The fleet exercises both outcomes in quantity.
  EXPECT_GT(byEntry, inventory->instances.size() / 4);
  EXPECT_LT(byEntry, inventory->instances.size() * 3 / 4);
}

}  // namespace
}  // namespace telvar::rollout
