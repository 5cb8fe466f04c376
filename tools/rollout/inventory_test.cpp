/*
 * Tests readInventory on small files written to a temporary directory: one test covers which lines
 * are kept or skipped, the other the errors that fail the whole read and the positions they give.
 */
#include "tools/rollout/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::rollout {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(Inventory, ReadsInstancesAndSkipsLinesWithMissingFields) {
  testsupport::TempDir dir;
  std::string path = dir.Write(
      "fleet.jsonl",
      R"({"tenancy":"t","compartment":"c","instance":"i-1","os":"Ubuntu","osVersion":"22.04","realm":"qx2","tags":{"ring":"canary"}}
{"tenancy":"t","compartment":"c","instance":"i-2","os":"Ubuntu"}

{"tenancy":"t","compartment":"c","instance":"i-3","os":"Ubuntu","osVersion":"22.04","tags":{"ring":1}}
{"tenancy":"t","compartment":"c","instance":"i-4","os":"Ubuntu","osVersion":"22.04","tags":null,"realm":null}
)");
  auto inv = readInventory(path);
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->instances.size(), 2u);
  const FleetInstance& first = inv->instances[0];
  EXPECT_EQ(first.who.instance, "i-1");
  EXPECT_EQ(first.osVersion, "22.04");
  EXPECT_EQ(first.who.realmKey, "qx2");
  EXPECT_EQ(first.who.tags, (std::map<std::string, std::string>{{"ring", "canary"}}));
  EXPECT_EQ(inv->instances[1].line, 5u);
  EXPECT_TRUE(inv->instances[1].who.realmKey.empty());
  EXPECT_THAT(inv->skipped, ElementsAre(path + ":2: missing osVersion; skipped",
                                        path + ":4: tags is not an object of texts; skipped"));
}

TEST(Inventory, LineThatIsNotJsonFailsWithItsPosition) {
  testsupport::TempDir dir;
  // The first line merely lacks fields, so reading goes on to the broken second line.
  std::string path = dir.Write("fleet.jsonl", "{\"tenancy\":\"t\"}\n{\"tenancy\" \"t\"}\n");
  auto inv = readInventory(path);
  ASSERT_FALSE(inv);
  // Column 14 is the closing quote of "t", the last byte of the token found where a colon was due.
  EXPECT_THAT(inv.error().message(), StartsWith(path + ":2:14: syntax error while parsing object separator"));
  // Valid JSON of the wrong kind fails the read as well.
  EXPECT_EQ(readInventory(dir.Write("a.jsonl", "[1]\n")).error().message(),
            dir.File("a.jsonl") + ":1:1: not a JSON object");
  EXPECT_THAT(readInventory(dir.File("absent")).error().message(), StartsWith("open " + dir.File("absent")));
}

}  // namespace
}  // namespace telvar::rollout
