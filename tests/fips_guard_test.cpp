// The start-up guard in real processes: what it logs about the executable,
// and how it ends a process whose TLS is not restricted.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/text.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using telvar::testsupport::RunChild;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The messages of the log file's lines, without date, time and location.
std::vector<std::string> messages(const std::string& text) {
  // A line such as "2024/01/02 03:04:05.123456 main.cpp:12: guard passed" is cut down to "guard
  // passed". A line that doesn't fit the pattern passes through whole, so a change in the log
  // format shows up as a failed comparison.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [\w.]+:\d+: )");
  std::vector<std::string> out;
  for (const auto& line : telvar::base::Split(text, "\n")) {
    // A newline at the end of the log leaves an empty last piece; dropping it keeps the line
    // counts below equal to the messages logged.
    if (!line.empty()) out.push_back(std::regex_replace(line, prefix, ""));
  }
  return out;
}

TEST(FipsGuard, UnrestrictedTlsEndsTheProcessWithStatusTwo) {
  telvar::testsupport::TempDir tmp;
  std::string log = tmp.File("logs/telvar.log");
  auto r = RunChild({FIPS_GUARD_CHILD, log, "unrestricted"});

  const std::string refusal =
      "cipher suite TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 was allowed - we're not in FIPS mode!";
  // Status 2 sets the refusal apart from the child's own 64 for wrong arguments and 0 for a passed
  // guard.
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;  // no handshake line can have been written
  // Only the end is compared, so that text may stand before the message on stderr.
  EXPECT_THAT(r.err, EndsWith(refusal + "\n"));

  std::vector<std::string> lines = messages(tmp.Read("logs/telvar.log"));
  // Asserted rather than expected, because the indexing below needs three entries. Three also
  // rules out a "guard passed" line after the refusal.
  ASSERT_EQ(lines.size(), 3u) << tmp.Read("logs/telvar.log");
  EXPECT_EQ(lines[0], "logFilepath: " + log + ", expanded: " + log);
  // The whole line must match, and the leading [1-9] turns down a count of 0.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("found [1-9][0-9]* BoringCrypto symbols"));
  EXPECT_EQ(lines[2], refusal);
}

TEST(FipsGuard, RestrictedTlsGoesOnWhetherOrNotTheExecutableHasSymbols) {
  telvar::testsupport::TempDir tmp;
  std::string stripped = tmp.File("stripped-child");
  // With -o the result goes to a new file, so the unstripped child stays usable for the first
  // case.
  auto strip = RunChild({"/usr/bin/strip", "-o", stripped, FIPS_GUARD_CHILD});
  ASSERT_EQ(strip.exitStatus, 0) << strip.err;

  struct Case {
    std::string program;
    std::string symbolLine;  // regular expression
  };
  const std::vector<Case> cases = {
      {FIPS_GUARD_CHILD, "found [1-9][0-9]* BoringCrypto symbols"},
      {stripped, "could not count BoringCrypto symbols in \"" + stripped +
                     "\": could not read symbol table: no symbol section\\. Likely the binary has been stripped of "
                     "symbols\\."},
  };
  for (const auto& c : cases) {
    // Named after the program, such as stripped-child.log, so each case counts only its own run's
    // lines.
    std::string log = tmp.File(std::filesystem::path(c.program).filename().string() + ".log");
    auto r = RunChild({c.program, log, "restricted"});
    EXPECT_EQ(r.exitStatus, 0) << c.program << "\n" << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("FIPS mode")));

    std::vector<std::string> lines = messages(tmp.Read(std::filesystem::path(log).filename().string()));
    ASSERT_EQ(lines.size(), 4u) << c.program;
    EXPECT_EQ(lines[0], "logFilepath: " + log + ", expanded: " + log);
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(c.symbolLine));
    EXPECT_THAT(lines[2], ::testing::StartsWith("FIPS compliance check successful: "));
    // The child logs this after the guard returns, which shows that a missing symbol table did not
    // stop it.
    EXPECT_EQ(lines[3], "guard passed");
  }
}

}  // namespace
