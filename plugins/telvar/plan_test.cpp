/*
 * Feeds hand-written facts to planAction and compares the resulting action, so no command runs and
 * no file is read. A fact that a case leaves out keeps its default, false or no value: a case
 * without listsAgents therefore skips the variant check, and one without packageVersion falls back
 * to the recorded version.
 */
#include <gtest/gtest.h>

#include "plugins/telvar/plan.h"

namespace telvar {
namespace {

// The order of the decisions matters here. A standard package in a FIPS realm gives nothing while
// no change is due, but fipsSwap once the agent is outdated, before any version is compared. A
// missing listing fails only with the unit present; the fresh instance has none either and
// installs. After that versions decide: package 1.2.0 against target 1.0.0 is a downgrade, and
// equal versions give record with the unit, install without it.
TEST(PlanAction, FollowsTheControllersRuleAndWhatTheInstallWouldFind) {
  struct Case {
    const char* name;
    PlanFacts facts;
    PlanAction want;
  };
  // planAction looks only for "-fips" in these listings. The version it compares comes from
  // packageVersion, so a case may pair this 1.0.0 line with package version 1.2.0.
  const std::string rpmList = "telvar-agent-1.0.0-1.x86_64";
  const std::string fipsList = "telvar-agent-fips-1.0.0-1.x86_64";
  // clang-format off
  const std::vector<Case> cases = {
      {"recorded at the target", {.target = "1.0.0", .unitExists = true, .recorded = "1.0.0", .listsAgents = true,
                                  .packageList = rpmList, .packageVersion = "1.0.0"}, PlanAction::nothing},
      {"recorded newer: the pass leaves it", {.target = "1.0.0", .unitExists = true, .recorded = "2.0.0",
                                              .listsAgents = true, .packageList = rpmList, .packageVersion = "2.0.0"},
       PlanAction::nothing},
      {"variant misfit alone changes nothing", {.target = "1.0.0", .unitExists = true, .recorded = "1.0.0",
                                                .listsAgents = true, .packageList = rpmList, .fipsRealm = true},
       PlanAction::nothing},
      {"fresh instance", {.target = "1.0.0", .outdated = true, .listsAgents = true}, PlanAction::install},
      {"older package", {.target = "1.1.0", .unitExists = true, .recorded = "1.0.0", .outdated = true,
                         .listsAgents = true, .packageList = rpmList, .packageVersion = "1.0.0"}, PlanAction::upgrade},
      {"no version file, newer package", {.target = "1.0.0", .unitExists = true, .outdated = true, .listsAgents = true,
                                          .packageList = rpmList, .packageVersion = "1.2.0"}, PlanAction::downgrade},
      {"no version file, package at the target", {.target = "1.0.0", .unitExists = true, .outdated = true,
                                                  .listsAgents = true, .packageList = rpmList,
                                                  .packageVersion = "1.0.0"}, PlanAction::record},
      {"FIPS realm, standard variant installed", {.target = "1.1.0", .unitExists = true, .recorded = "1.0.0",
                                                  .outdated = true, .listsAgents = true, .packageList = rpmList,
                                                  .fipsRealm = true}, PlanAction::fipsSwap},
      {"standard realm, FIPS variant installed", {.target = "1.1.0", .unitExists = true, .recorded = "1.0.0",
                                                  .outdated = true, .listsAgents = true, .packageList = fipsList},
       PlanAction::fipsSwap},
      {"unit present, no package listed", {.target = "1.1.0", .unitExists = true, .outdated = true,
                                           .listsAgents = true}, PlanAction::fail},
      {"deb family, recorded older", {.target = "1.1.0", .unitExists = true, .recorded = "1.0.0", .outdated = true},
       PlanAction::upgrade},
      {"unit missing, package at the target", {.target = "1.0.0", .recorded = "1.0.0", .listsAgents = true,
                                               .packageVersion = "1.0.0"}, PlanAction::install},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action has its own text, so equal texts mean equal actions, and a failure shows words
    // instead of enum numbers.
    EXPECT_STREQ(planActionName(planAction(c.facts)), planActionName(c.want));
  }
}

}  // namespace
}  // namespace telvar
