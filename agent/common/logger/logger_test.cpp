/*
 * Runs the standard log and the protocol logger against temporary files and checks the text that
 * arrives. Most tests install a rotating file through SetupLogger, log through the macros or a
 * plugin logger, then read the file back and split it into lines. Sink, writer and debug flag are
 * process-wide, so the fixture puts them back after each test. SetupLogger itself logs an
 * announcement into the new file, which is why line counts and indexes below allow for one extra
 * line at the front.
 */
#include "agent/common/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/plugin_logger.h"
#include "tests/support/temp_dir.h"

namespace telvar::logger {
namespace {

// yyyy/mm/dd hh:mm:ss.uuuuuu file.cpp:line: message
const std::regex kLineLayout(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) ([\w.]+):(\d+): (.*)$)");

// The final newline leaves an empty last piece, which is dropped: "a\nb\n" gives two entries. Just
// one is removed, so a stray blank line still shows up in the size checks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = base::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Points one descriptor at a file for the life of the object.
class Redirect {
 public:
  // The old target is duplicated before dup2 replaces it, since the destructor needs it to restore
  // the descriptor. Once fd_ refers to the file, the extra descriptor f can be closed.
  Redirect(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    saved_ = ::dup(fd_);
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  std::string path_;
  int saved_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before tmp_ is destroyed, so the log lets go of its file writer while the directory still
  // exists.
  void TearDown() override {
    SetSink(Sink::Stderr);
    SetFileWriter(nullptr);
    SetDebug(false);
  }
  testsupport::TempDir tmp_;
};

TEST_F(LoggerTest, SetupLoggerExpandsThePathAndMovesLinesIntoTheFile) {
  ::setenv("TELVAR_TEST_LOG_ROOT", tmp_.path().c_str(), 1);
  ::setenv("TELVAR_TEST_LOG_SUB", "plugins", 1);
  ::unsetenv("TELVAR_TEST_UNSET");
  // The unset variable expands to nothing, so "plugins" is followed directly by "/telvar.log".
  const std::string path = "${TELVAR_TEST_LOG_ROOT}/logs/$TELVAR_TEST_LOG_SUB$TELVAR_TEST_UNSET/telvar.log";
  const std::string expanded = tmp_.path() + "/logs/plugins/telvar.log";
  const std::string announce = "logFilepath: " + path + ", expanded: " + expanded;

  // The timestamp text has fixed width with the largest unit first, so comparing strings below
  // compares times.
  std::string before = base::FormatLogTimestamp(std::chrono::system_clock::now());
  int afterLine = 0;
  {
    // Must be in place before SetupLogger, whose first announcement still goes to fd 2.
    Redirect err(2, tmp_.File("stderr"));
    SetupLogger(path, base::SystemClock());
    // Must stay directly above the LOGF call: the log records the line where the macro is used,
    // and anything inserted between the two breaks the last check.
    afterLine = __LINE__ + 1;
    LOGF("after set-up {}", 42);
  }
  std::string after = base::FormatLogTimestamp(std::chrono::system_clock::now());

  // The first announcement went to standard error, the second opens the file.
  std::vector<std::string> err = lines(tmp_.Read("stderr"));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], ::testing::EndsWith(": " + announce));

  std::vector<std::string> file = lines(tmp_.Read("logs/plugins/telvar.log"));
  ASSERT_EQ(file.size(), 2u);
  std::vector<std::vector<std::string>> fields;
  for (const auto& l : file) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLineLayout)) << l;
    // Local time, between the moments taken around the calls.
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());
    fields.push_back({m[2].str(), m[3].str(), m[4].str()});
  }
  EXPECT_EQ(fields[0][0], "setup.cpp");
  EXPECT_EQ(fields[0][2], announce);
  // The short name of the file and the line of the logging call.
  EXPECT_EQ(fields[1], (std::vector<std::string>{"logger_test.cpp", std::to_string(afterLine), "after set-up 42"}));
}

TEST_F(LoggerTest, LineEndIsAddedOnlyWhenMissing) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  LOGF("with end\n");
  LOGF("two\nlines");
  std::string text = tmp_.Read("telvar.log");
  // The 2 is the first digit of the next line's year, so no blank line came between.
  EXPECT_THAT(text, ::testing::HasSubstr(": with end\n2"));
  EXPECT_THAT(text, ::testing::EndsWith(": two\nlines\n"));
}

TEST_F(LoggerTest, DebugfWritesOnlyWithTheDebugFlag) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  DEBUGF("hidden {}", 1);
  SetDebug(true);
  DEBUGF("shown {}", 2);
  std::string text = tmp_.Read("telvar.log");
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hidden")));
  EXPECT_THAT(text, ::testing::HasSubstr("shown 2\n"));
}

TEST_F(LoggerTest, LinesAfterCloseLoggerReopenTheSameFile) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  LOGF("before close");
  // The next write reopens the file in append mode, so earlier lines survive.
  CloseLogger();
  LOGF("after close");
  GetPluginLogger("telvar")->Info("protocol after close");
  CloseLogger();
  CloseLogger();  // closing twice is harmless
  LOGF("after second close");
  std::vector<std::string> file = lines(tmp_.Read("telvar.log"));
  // The announcement plus two standard lines, one protocol line and one more standard line.
  ASSERT_EQ(file.size(), 5u);
  EXPECT_THAT(file[1], ::testing::EndsWith(": before close"));
  EXPECT_THAT(file[2], ::testing::EndsWith(": after close"));
  EXPECT_THAT(file[3], ::testing::EndsWith(": telvar: protocol after close"));
  EXPECT_THAT(file[4], ::testing::EndsWith(": after second close"));
}

TEST_F(LoggerTest, SinksReachTheirStreams) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  {
    Redirect now(2, tmp_.File("stderr-now"));
    // The log keeps its own duplicate of the starting standard error; redirecting that number
    // works because the sink writes to the same one.
    Redirect original(OriginalStderrFd(), tmp_.File("stderr-original"));
    SetSink(Sink::Stderr);
    LOGF("to stderr");
    SetSink(Sink::OriginalStderr);
    LOGF("to original stderr");
    SetSink(Sink::File);
    LOGF("to file");
  }
  // ElementsAre with one matcher also demands that no other line reached the stream.
  EXPECT_THAT(lines(tmp_.Read("stderr-now")), ::testing::ElementsAre(::testing::EndsWith(": to stderr")));
  EXPECT_THAT(lines(tmp_.Read("stderr-original")), ::testing::ElementsAre(::testing::EndsWith(": to original stderr")));
  EXPECT_THAT(lines(tmp_.Read("telvar.log")).back(), ::testing::EndsWith(": to file"));
}

TEST_F(LoggerTest, ConcurrentLinesFromBothLoggersNeverInterleave) {
  SetupLogger(tmp_.File("telvar.log"), base::SystemClock());
  auto plugin = GetPluginLogger("telvar");
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string pad(200 + 50 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) {
        // Even threads use the standard log and odd ones the protocol logger, with pads of 200,
        // 250, 300 and 350 letters.
        if (t % 2 == 0) {
          LOGF("std {} {} {}", t, i, pad);
        } else {
          plugin->Warn("proto", {{"t", std::to_string(t)}, {"pad", pad}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Both patterns must match a whole line, so another line's prefix spliced into the pad fails on
  // its digits and spaces. The thread number is a single digit, which limits kThreads to 10.
  const std::regex stdLine(R"(^\S+ \S+ logger_test\.cpp:\d+: std (\d) \d+ ([a-z])+$)");
  const std::regex protoLine(R"(^\S+ \S+ \[WARN \] logger/logger_test\.cpp:\d+: telvar: proto: t=(\d) pad=([a-z])+$)");
  std::vector<std::string> file = lines(tmp_.Read("telvar.log"));
  ASSERT_EQ(file.size(), 1u + kThreads * kLines);
  for (size_t i = 1; i < file.size(); i++) {
    EXPECT_TRUE(std::regex_match(file[i], stdLine) || std::regex_match(file[i], protoLine)) << file[i];
  }
}

}  // namespace
}  // namespace telvar::logger

namespace telvar::logger {
namespace {
TEST(Capture, NestedCapturesEachSeeTheirMessages) {
  Capture outer;
  LOGF("first");
  {
    Capture inner;
    LOGF("second");
    // A capture stores the bare message, without timestamp, file name or added newline. Leaving
    // the scope unregisters inner, so "third" reaches outer alone.
    EXPECT_EQ(inner.Messages(), std::vector<std::string>{"second"});
  }
  LOGF("third");
  EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"first", "second", "third"}));
}
}  // namespace
}  // namespace telvar::logger
