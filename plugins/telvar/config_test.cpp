/*
 * Checks the candidate search against an in-memory file system, then the candidate order, the
 * duration fallback and the printed form. The search tests rely on one record being decoded over
 * by successive candidates, so they look at which fields survive as well as which file wins. The
 * fallback test switches the debug setting and captures the log to tell a silent default from a
 * reported one.
 */
#include "plugins/telvar/config.h"

#include <gtest/gtest.h>

#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "tests/support/memory_file_system.h"

namespace telvar {
namespace {

using namespace std::chrono_literals;

TEST(SearchConfig, FirstLoadableCandidateWins) {
  testsupport::MemoryFileSystem files;
  std::string agent = files.Put("/agent.yml", "logDir:\n  linux: /agent\ndownloadJitter: 1s\n");
  std::string system = files.Put("/system.yml", "logDir:\n  linux: /system\n");
  std::string empty = files.Put("/empty.yml", "");
  std::string comments = files.Put("/comments.yml", "# nothing here\n");
  std::string broken = files.Put("/broken.yml", "logDir: [unclosed\n");
  std::string missing = "/missing.yml";

  auto r = searchConfig(files, {agent, system});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logDir.at("linux"), "/agent");
  EXPECT_EQ(r->downloadJitter, "1s");

  // None of these counts as loaded: an absent file, an empty one, one holding only a comment, and
  // one that is not valid YAML. The search must reach the system file for each.
  for (const auto& skipped : {missing, empty, comments, broken}) {
    logger::Capture log;
    r = searchConfig(files, {skipped, system});
    ASSERT_TRUE(r) << skipped;
    EXPECT_EQ(r->logDir.at("linux"), "/system");
    EXPECT_TRUE(log.Messages().empty()) << "candidates are skipped silently";
  }
}

TEST(SearchConfig, WrongTypedKeyFailsButGoodKeysStayUnderTheNextCandidate) {
  testsupport::MemoryFileSystem files;
  // logDir is plain text where a map is expected, so the load fails, yet the two keys after it are
  // still decoded into the shared record.
  std::string wrong = files.Put("/wrong.yml", "logDir: /plain/text\ndownloadInitialDelay: 7s\ndownloadJitter: 3s\n");
  std::string next = files.Put("/next.yml", "downloadJitter: 9s\n");
  auto r = searchConfig(files, {wrong, next});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->logDir.empty());
  EXPECT_EQ(r->downloadInitialDelay, "7s");  // kept from the failed candidate
  EXPECT_EQ(r->downloadJitter, "9s");        // decoded over by the next

  // With no further candidate the type error itself is returned, although the same file was passed
  // over above.
  auto alone = searchConfig(files, {wrong});
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().message().find("cannot unmarshal !!str `/plain/text` into map[string]string"),
            std::string::npos)
      << alone.error().message();
}

TEST(SearchConfig, NoCandidateLoadsGivesTheLastError) {
  testsupport::MemoryFileSystem files;
  // The first path was never put in the file system and the second is empty. "EOF" belongs to the
  // empty one, which shows that the later error replaces the earlier.
  auto r = searchConfig(files, {"/a.yml", files.Put("/b.yml", "")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(ConfigCandidates, Order) {
  base::Paths paths;
  auto with = configCandidates("/mine.yml", paths);
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with[0], "/mine.yml");
  EXPECT_EQ(with[1], "/etc/corvane/plugins/telvar/config.yml");
  // The working directory and the executable's folder depend on where the test runs, so only the
  // ending is compared.
  EXPECT_TRUE(with[2].ends_with("/config.yml"));
  EXPECT_TRUE(with[3].ends_with("/config.yml"));
  // An empty flag adds no entry, which leaves 3 of the 4 paths.
  EXPECT_EQ(configCandidates("", paths).size(), 3u);
}

TEST(GetIntervalOrDefault, InvalidTextsFallBackWithDebugLine) {
  EXPECT_EQ(GetIntervalOrDefault("DownloadJitter", "90s", 120), 90s);
  EXPECT_EQ(GetIntervalOrDefault("DownloadJitter", "-1m", 120), -1min);

  // With debug off the default is still returned, but no line is logged.
  logger::SetDebug(false);
  {
    logger::Capture log;
    EXPECT_EQ(GetIntervalOrDefault("DownloadInitialDelay", "abc", 120), 120s);
    EXPECT_TRUE(log.Messages().empty());
  }
  logger::SetDebug(true);
  {
    logger::Capture log;
    EXPECT_EQ(GetIntervalOrDefault("DownloadInitialDelay", "abc", 120), 120s);
    EXPECT_EQ(GetIntervalOrDefault("DownloadJitter", "", 120), 120s);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "config option: DownloadInitialDelay using default duration 2m0s, : time: invalid duration \"abc\"",
                  "config option: DownloadJitter using default duration 2m0s, : time: invalid duration \"\""}));
  }
  // Leaves debug off again for tests that run later in the same process.
  logger::SetDebug(false);
}

TEST(Config, PrintsFieldsInOrder) {
  Config c;
  c.logDir["linux"] = "/var/log/corvane/plugins";
  c.downloadInitialDelay = "0s";
  c.downloadJitter = "1s";
  EXPECT_EQ(fmt::format("{}", c), "{map[linux:/var/log/corvane/plugins] 0s 1s}");
}

}  // namespace
}  // namespace telvar
