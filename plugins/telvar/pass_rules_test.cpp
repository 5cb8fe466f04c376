/*
 * Checks both rules by table: changeDue over every combination of its three flags, misfitVariant
 * over sample listings in FIPS and standard realms.
 */
#include "plugins/telvar/pass_rules.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace telvar {
namespace {

TEST(ChangeDue, OnlyAPresentCurrentSingleAgentNeedsNothing) {
  // Bit 0 is the unit, bit 1 outdated, bit 2 multiple. Only bits == 1 expects no change; bits ==
  // 3, a present but outdated agent, is due.
  for (int bits = 0; bits < 8; ++bits) {
    const AgentPresence p{.unitExists = (bits & 1) != 0, .outdated = (bits & 2) != 0, .multiple = (bits & 4) != 0};
    SCOPED_TRACE(fmt::format("unit {} outdated {} multiple {}", p.unitExists, p.outdated, p.multiple));
    EXPECT_EQ(changeDue(p), bits != 1);
  }
}

TEST(MisfitVariant, TheVariantThatDoesNotFitTheRealm) {
  struct Case {
    std::string_view list;
    bool fipsRealm;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"telvar-agent-1.0.0-1.x86_64\n", false, std::nullopt},
      {"telvar-agent-fips-1.0.0-1.x86_64\n", true, std::nullopt},
      {"telvar-agent-fips-1.0.0-1.x86_64\n", false, "fips"},
      {"telvar-agent-1.0.0-1.x86_64\n", true, "non-fips"},
      // One FIPS package among several marks the listing as FIPS.
      {"telvar-agent-1.0.0-1.x86_64\ntelvar-agent-fips-1.0.0-1.x86_64\n", false, "fips"},
      {"telvar-agent-1.0.0-1.x86_64\ntelvar-agent-fips-1.0.0-1.x86_64\n", true, std::nullopt},
      // An empty listing holds no FIPS package.
      {"", true, "non-fips"},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The debug format quotes the listing and escapes its newlines, so a failed case stays on one
    // line and an empty listing is visible.
    SCOPED_TRACE(fmt::format("{:?} fips realm {}", c.list, c.fipsRealm));
    EXPECT_EQ(misfitVariant(c.list, c.fipsRealm), c.want);
  }
}

}  // namespace
}  // namespace telvar
