/*
 * Checks the protocol logger from the call down to the written text. Most tests point SetupLogger
 * at a file in tmp_, log through GetPluginLogger and read the result back with protocolLines; the
 * last one skips the set-up and redirects the original standard error to a file. The sink and the
 * file writer outlive a single test, so TearDown resets both.
 */
#include "agent/common/logger/plugin_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace telvar::logger {
namespace {

class PluginLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSink(Sink::Stderr);
    // Leaves no writer behind, the state the before-set-up test depends on whatever the test
    // order.
    SetFileWriter(nullptr);
  }

  // The protocol lines in the log file (set-up's own lines left out).
  std::vector<std::string> protocolLines() {
    std::vector<std::string> out;
    for (auto& l : base::Split(tmp_.Read("telvar.log"), "\n")) {
      // The logger name with its colon is the marker, so a test that uses protocolLines has to
      // name its logger "telvar".
      if (l.find(" telvar: ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testsupport::TempDir tmp_;
};

TEST_F(PluginLoggerTest, LineLayoutWithLevelLocationNameAndPairs) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  auto log = GetPluginLogger("telvar");
  // Log records the caller's line through source_location, so this line, the Info call and the
  // Error call must stay directly below one another.
  int line = __LINE__ + 1;
  log->Info("plugin address", {{"network", "unix"}, {"address", "/tmp/plugin1"}});
  log->Error("no pairs");

  std::vector<std::string> got = protocolLines();
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      got[0], m,
      std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[INFO \] logger/plugin_logger_test\.cpp:(\d+): )"
                 R"(telvar: plugin address: network=unix address=/tmp/plugin1$)")))
      << got[0];
  // The line number is captured and compared apart, since the pattern itself accepts any number.
  EXPECT_EQ(m[1].str(), std::to_string(line));
  EXPECT_THAT(got[1], ::testing::EndsWith(" [ERROR] logger/plugin_logger_test.cpp:" + std::to_string(line + 1) +
                                          ": telvar: no pairs"));
}

TEST_F(PluginLoggerTest, ThresholdIsInformational) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  SetDebug(true);  // the standard log's flag does not lower the threshold
  auto log = GetPluginLogger("telvar");
  log->Trace("t");
  log->Debug("d");
  log->Info("i");
  log->Warn("w");
  log->Error("e");
  SetDebug(false);
  std::vector<std::string> got = protocolLines();
  // Five calls leave three lines: Trace and Debug are dropped.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::HasSubstr(" [INFO ] "));
  EXPECT_THAT(got[1], ::testing::HasSubstr(" [WARN ] "));
  EXPECT_THAT(got[2], ::testing::HasSubstr(" [ERROR] "));
}

TEST_F(PluginLoggerTest, ValuesWithBlanksOrLineBreaksAreQuoted) {
  // value is what gets logged, written is the exact text expected after "k=".
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"two words", R"("two words")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"carriage\rreturn", R"("carriage\rreturn")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(no"blank)", R"(no"blank)"},
      {"a=b,c", "a=b,c"},
  };
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  auto log = GetPluginLogger("telvar");
  for (const auto& c : cases) log->Info("m", {{"k", c.value}});
  std::vector<std::string> got = protocolLines();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    // Matching the end of the line also proves that nothing follows the value.
    EXPECT_THAT(got[i], ::testing::EndsWith(": telvar: m: k=" + cases[i].written)) << cases[i].value;
  }
}

TEST_F(PluginLoggerTest, BeforeSetUpLinesGoToTheOriginalStandardError) {
  testsupport::TempDir tmp;
  std::string path = tmp.File("original");
  // The duplicate remembers where the descriptor pointed. dup2 then swaps the target behind the
  // same descriptor number, which is the one the fallback writes to, and later swaps it back.
  int saved = ::dup(OriginalStderrFd());
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(f, OriginalStderrFd());
  ::close(f);
  // Holds the number of the Warn line, so the two must stay adjacent.
  int line = __LINE__ + 1;
  GetPluginLogger("early")->Warn("before set-up", {{"k", "v"}});
  ::dup2(saved, OriginalStderrFd());
  ::close(saved);
  EXPECT_THAT(tmp.Read("original"), ::testing::EndsWith(" [WARN ] logger/plugin_logger_test.cpp:" +
                                                        std::to_string(line) + ": early: before set-up: k=v\n"));
}

}  // namespace
}  // namespace telvar::logger
