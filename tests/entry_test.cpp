// The real executable's entry: flags and the configuration search.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using telvar::testsupport::RunChild;

// Requested help counts as success, yet the usage text still goes to stderr and stdout stays
// empty.
TEST(Entry, HelpPrintsUsageAndExitsZero) {
  auto r = RunChild({TELVAR_BINARY, "-h"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.err.find("-agent-config string"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// The error has to be the very first output, directly followed by the usage text.
TEST(Entry, UnknownFlagPrintsErrorAndUsageAndExitsTwo) {
  auto r = RunChild({TELVAR_BINARY, "-nosuch"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nosuch\nUsage of ")) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(Entry, NoReadableConfigurationEndsWithStatusTwo) {
  // Needs a machine without the system configuration file.
  if (access("/etc/corvane/plugins/telvar/config.yml", F_OK) == 0) GTEST_SKIP() << "system config present";
  telvar::testsupport::TempDir dir;
  std::string missing = dir.File("missing.yml");
  // The fresh temporary directory is the child's working directory, which is why its config.yml
  // appears third in the expected list.
  auto r = RunChild({TELVAR_BINARY, "-agent-config", missing}, {}, dir.path());
  EXPECT_EQ(r.exitStatus, 2);
  // Cuts the path at its last slash: "/b/telvar" gives "/b".
  std::string exeDir = std::string(TELVAR_BINARY).substr(0, std::string(TELVAR_BINARY).rfind('/'));
  std::string list = "[" + missing + " /etc/corvane/plugins/telvar/config.yml " + dir.path() + "/config.yml " + exeDir +
                     "/config.yml]";
  EXPECT_NE(r.err.find("failed to read any config file from provided config locations: " + list), std::string::npos)
      << r.err;
  // The executable's directory is searched last, so its open error closes the output. This needs a
  // build directory with no config.yml beside the binary.
  EXPECT_TRUE(r.err.ends_with("open " + exeDir + "/config.yml: no such file or directory\n")) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
