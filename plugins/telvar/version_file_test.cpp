/*
 * Runs the version file against the real file system in a temporary directory, checking the
 * returned answer, the bytes and mode on disk, and the log lines. A logger capture is placed just
 * before the call under test, so setup steps stay out of the expected messages.
 */
#include "plugins/telvar/version_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "agent/common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct VersionFileTest : ::testing::Test {
  // Must stay above file: members are initialized in the order of declaration, and file's path is
  // built from dir.
  testsupport::TempDir dir;
  VersionFile file{dir.File("agent-version"), base::SystemFileSystem()};
};

TEST_F(VersionFileTest, Outdated) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string target;
    bool outdated;
    std::vector<std::string> log;
  };
  // The rows cover a missing file, equal and newer records, older ones, and invalid text on either
  // side. An invalid record such as "1.2.3\n" or "" counts as older and gives true, while an
  // invalid target such as "latest" gives false once a file could be read. The rc.9 and rc.12 row
  // shows that numeric prerelease parts compare as numbers; as text, rc.9 would come last.
  const std::vector<Case> cases = {
      {std::nullopt, "1.2.3", true, {"no Telvar agent is installed"}},
      {"1.2.3",
       "1.2.3",
       false,
       {"the current Telvar agent version is 1.2.3",
        "the current Telvar agent version 1.2.3 is the same as remote Telvar agent version 1.2.3"}},
      {"1.2.3\n",
       "1.2.3",
       true,
       {"the current Telvar agent version is 1.2.3\n",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3"}},
      {" 1.2.3",
       "1.2.3",
       true,
       {"the current Telvar agent version is  1.2.3",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3"}},
      {"1.3.0",
       "1.2.9",
       false,
       {"the current Telvar agent version is 1.3.0",
        "the current Telvar agent version 1.3.0 is greater than remote Telvar agent version 1.2.9",
        "Skipping installation"}},
      {"1.2.0",
       "1.2",
       false,
       {"the current Telvar agent version is 1.2.0",
        "the current Telvar agent version 1.2.0 is the same as remote Telvar agent version 1.2"}},
      {"1.2.3+b1",
       "1.2.3+b2",
       false,
       {"the current Telvar agent version is 1.2.3+b1",
        "the current Telvar agent version 1.2.3+b1 is the same as remote Telvar agent version 1.2.3+b2"}},
      {"1.9.0",
       "1.10.0",
       true,
       {"the current Telvar agent version is 1.9.0",
        "the current Telvar agent version is different from remote Telvar agent version 1.10.0"}},
      {"1.2.3-rc.9",
       "1.2.3-rc.12",
       true,
       {"the current Telvar agent version is 1.2.3-rc.9",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3-rc.12"}},
      {"",
       "0.0.1",
       true,
       {"the current Telvar agent version is ",
        "the current Telvar agent version is different from remote Telvar agent version 0.0.1"}},
      {"1.0.0",
       "latest",
       false,
       {"the current Telvar agent version is 1.0.0", "Invalid version found in version info file", "Skipping upgrade"}},
      {"1.0.0",
       "2.0.0\n",
       false,
       {"the current Telvar agent version is 1.0.0", "Invalid version found in version info file", "Skipping upgrade"}},
      {"9.9.9",
       "",
       false,
       {"the current Telvar agent version is 9.9.9", "Invalid version found in version info file", "Skipping upgrade"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>") + " -> " + c.target);
    // Clears what the previous row wrote, so a row without content really meets a missing file.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(file.path());
    if (c.content) {
      ASSERT_TRUE(base::WriteFile(file.path(), *c.content, 0644));
    }
    logger::Capture log;
    EXPECT_EQ(file.isTelvarAgentOutdated(c.target), c.outdated);
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST_F(VersionFileTest, UnreadableFileIsOutdated) {
  // A directory at the file's path exists but cannot be read as a file, which reaches the branch
  // for errors other than "not found". The answer is still true, but the message differs from the
  // one for a missing file.
  std::filesystem::create_directories(file.path());
  logger::Capture log;
  EXPECT_TRUE(file.isTelvarAgentOutdated("1.0.0"));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0], HasSubstr("failed to read version file " + file.path() + ", err: ["));
  EXPECT_THAT(log.Messages()[0], HasSubstr("is a directory]"));
}

TEST_F(VersionFileTest, UpdateWritesWholeFile) {
  // The old content has 25 characters and the new one 5, so a write that did not truncate would
  // leave the old tail behind.
  ASSERT_TRUE(base::WriteFile(file.path(), "10.20.30-long-old-content", 0600));
  logger::Capture log;
  file.updateVersionFile("1.2.3");
  EXPECT_EQ(dir.Read("agent-version"), "1.2.3");
  EXPECT_THAT(log.Messages(), ElementsAre("write new Telvar agent version number 1.2.3 into file " + file.path()));

  // The mode given on opening applies when a file is created, so the old 0600 file has to go
  // before the mode can be checked.
  std::filesystem::remove(file.path());
  // With the umask at 0, the new file's mode is exactly what the code asked for. A umask of 077
  // would turn 0644 into 0600 and fail the check. The old mask is restored right after the write,
  // since it belongs to the whole process.
  mode_t old = ::umask(0);
  file.updateVersionFile("2.0.0");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(file.isTelvarAgentOutdated("2.0.0"));
}

TEST_F(VersionFileTest, UpdateFailureIsOnlyLogged) {
  // The parent directory does not exist and the write does not create it, so opening the file
  // fails.
  VersionFile missing(dir.File("missing-dir/agent-version"), base::SystemFileSystem());
  logger::Capture log;
  missing.updateVersionFile("1.2.3");
  // The first line announces the write and the second reports its failure. The method returns
  // nothing, so the log is where a failure shows.
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Messages()[1], "failed to write new Telvar agent version 1.2.3 into file " + missing.path() +
                                   ", err: [open " + missing.path() + ": no such file or directory]");
}

}  // namespace
}  // namespace telvar
