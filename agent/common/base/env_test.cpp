#include "agent/common/base/env.h"

#include <gtest/gtest.h>

namespace telvar::base {
namespace {

// A seam nobody set ends the process naming it, instead of reaching the real
// machine; one that was set is used, in the copies of the Env as well.
TEST(EnvDeathTest, UnsetSeamEndsTheProcessNamingIt) {
  Env env;
  EXPECT_DEATH((void)env.clock->Now(), "the clock seam is used but was never set");
  EXPECT_DEATH((void)*env.runner, "the runner seam is used but was never set");
  EXPECT_DEATH((void)env.files->TempDir(), "the files seam is used but was never set");
  EXPECT_DEATH((void)env.random->Uniform(2), "the random seam is used but was never set");

  env.files = &SystemFileSystem();
  const Env copy = env;
  EXPECT_EQ(&*copy.files, &SystemFileSystem());
  EXPECT_DEATH((void)copy.clock->Now(), "the clock seam is used but was never set");
}

}  // namespace
}  // namespace telvar::base
